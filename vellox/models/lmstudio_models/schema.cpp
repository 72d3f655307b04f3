// From config.json and the shard headers to the inputs of the identity hashes: the structural
// configuration, the base identity, the quantization object and one schema entry per tensor.
#include <algorithm>
#include <array>

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "vellox/models/lmstudio_models/internal.hpp"

namespace vellox::lmstudio_models::detail {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// Reduces a parsed configuration and the tensor headers to values that do not depend on key order
// or on how weights are packed. structural_config and base_identity work on the configuration
// alone. The object found by quantization_config is handed to tensor_schema_entry, which asks
// tensor_quantization for the settings of one tensor and uses them to restore the unpacked shape.
// Nothing is kept between calls.
constexpr std::array<std::string_view, 6> IGNORED_KEYS = {
    "_commit_hash", "_name_or_path",       "name_or_path",
    "quantization", "quantization_config", "transformers_version"};
// Listed by preference, as base_identity takes the first usable one. The last two are also in
// IGNORED_KEYS, so they can shape the identity but not the structural configuration.
constexpr std::array<std::string_view, 4> BASE_MODEL_KEYS = {
    "base_model_name_or_path", "base_model", "_name_or_path", "name_or_path"};

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

void drop_end(std::string_view& text, std::string_view end) {
  if (ends_with(text, end)) text.remove_suffix(end.size());
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
// once.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Refusing zero matters beyond tidiness: tensor_schema_entry divides by the bits it gets from
// here.
std::optional<std::int64_t> positive_integer(const Json* value) {
  if (!is_integer(value)) return std::nullopt;
  const std::optional<std::int64_t> number = value->to_int64();
  if (!number || *number <= 0) return std::nullopt;
  return number;
}

}  // namespace

Json structural_config(const Json& config) {
  // Holds pointers into `config`, which must stay unchanged until the members are copied below.
  std::vector<const base::JsonMember*> kept;
  for (const base::JsonMember& member : config.as_object()) {
    if (std::find(IGNORED_KEYS.begin(), IGNORED_KEYS.end(), member.key) == IGNORED_KEYS.end()) {
      kept.push_back(&member);
    }
  }
  // Sorting makes the result the same for two files that list equal settings in different order.
  std::sort(kept.begin(), kept.end(),
            [](const base::JsonMember* a, const base::JsonMember* b) { return a->key < b->key; });
  JsonObject out;
  for (const base::JsonMember* member : kept) out.insert_or_assign(member->key, member->value);
  return out;
}

std::string base_identity(const Json& config, std::string_view name) {
  for (const std::string_view key : BASE_MODEL_KEYS) {
    const Json* value = config.find(key);
    if (value == nullptr || !value->is_string()) continue;
    const std::string_view trimmed = base::strip_unicode_space(value->as_string_view());
    // A blank value does not end the search; the next key is tried, and finally the model name.
    if (!trimmed.empty()) return base::case_fold(trimmed);
  }
  return normalized_model_name(name);
}

std::optional<Json> quantization_config(const Json& config) {
  for (const std::string_view key : {"quantization", "quantization_config"}) {
    const Json* value = config.find(key);
    // An entry that is not an object is passed over, so a null "quantization" still lets
    // "quantization_config" count. The result is therefore always an object, which
    // tensor_quantization relies on.
    if (value != nullptr && value->is_object()) return *value;
  }
  return std::nullopt;
}

TensorQuantization tensor_quantization(std::string_view name,
                                       const std::optional<Json>& quantization) {
  if (!quantization) return {};
  std::string_view stem = name;
  // Overrides are keyed by module, so "model.layers.0.mlp.weight" is looked up as
  // "model.layers.0.mlp".
  drop_end(stem, ".weight");
  drop_end(stem, ".scales");
  drop_end(stem, ".biases");
  const Json* selection = &*quantization;
  // Starts below zero so that a matching key of any length beats the default, the whole object.
  std::ptrdiff_t selected_length = -1;
  for (const base::JsonMember& member : quantization->as_object()) {
    if (!member.value.is_object()) continue;
    const std::string_view key = member.key;
    // A key matches the stem itself or a parent of it ending at a dot: "model.layers.1" covers
    // "model.layers.1.mlp" but not "model.layers.10.mlp".
    const bool matches =
        stem == key ||
        (stem.size() > key.size() && stem.substr(0, key.size()) == key && stem[key.size()] == '.');
    const auto length = static_cast<std::ptrdiff_t>(code_points(key));
    // The most specific key wins wherever it stands in the object.
    if (matches && length > selected_length) {
      selection = &member.value;
      selected_length = length;
    }
  }
  // Falls back setting by setting: an override with only bits 8 under a global group_size of 64
  // yields 8 and 64.
  const auto effective = [&](std::string_view key) -> const Json* {
    if (const Json* own = selection->find(key)) return own;
    return quantization->find(key);
  };
  TensorQuantization out;
  out.bits = positive_integer(effective("bits"));
  out.group_size = positive_integer(effective("group_size"));
  const Json* mode = effective("mode");
  if (mode != nullptr && mode->is_string() && !mode->as_string().empty()) {
    out.mode = mode->as_string();
  }
  return out;
}

Json tensor_schema_entry(const safetensors::TensorDescriptor& tensor,
                         const std::optional<Json>& quantization) {
  const TensorQuantization settings = tensor_quantization(tensor.name, quantization);
  std::vector<std::uint64_t> shape = tensor.shape;
  std::string dtype = tensor.dtype;
  if (ends_with(tensor.name, ".weight") && (dtype == "U32" || dtype == "I32") && settings.bits &&
      !shape.empty()) {
    std::uint64_t packed_bits = 0;
    const auto bits = static_cast<std::uint64_t>(*settings.bits);
    // The last dimension counts 32-bit words: 128 words at 4 bits hold 4096 bits, hence 1024
    // elements. If the product overflows or does not divide evenly, the stored shape and type are
    // kept.
    if (!base::mul_overflows(shape.back(), 32, packed_bits) && packed_bits % bits == 0) {
      shape.back() = packed_bits / bits;
      dtype = "quantized:" + settings.mode.value_or("unknown");
    }
  }
  JsonArray shape_json;
  for (const std::uint64_t dimension : shape) shape_json.emplace_back(dimension);
  // Only an unpacked weight records its group size; scales, biases and plain tensors get null.
  const bool marked = dtype.starts_with("quantized:");
  return JsonObject{
      {"name", tensor.name},
      {"dtype", dtype},
      {"shape", std::move(shape_json)},
      {"group_size", marked && settings.group_size ? Json(*settings.group_size) : Json(nullptr)}};
}

}  // namespace vellox::lmstudio_models::detail
