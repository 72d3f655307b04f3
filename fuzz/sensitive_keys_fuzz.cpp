// The sensitive-key walk of shared-compute job documents against a plain recursive reference that
// folds keys with ICU directly: both must refuse exactly the same documents. The input is read as
// JSON; inputs that are not JSON are skipped.
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.hpp"
#include "vellox/network/compute_inference_adapter/compute_inference_adapter.hpp"

namespace {

namespace cia = vellox::compute_inference_adapter;

std::string icu_fold(const std::string& key) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(key);
  text.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool reference_leaks(const base::Json& value) {
  if (value.is_object()) {
    for (const base::JsonMember& member : value.as_object()) {
      if (cia::SENSITIVE_KEYS.contains(icu_fold(std::string(member.key)))) return true;
      if (reference_leaks(member.value)) return true;
    }
  } else if (value.is_array()) {
    for (const base::Json& element : value.as_array()) {
      if (reference_leaks(element)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::Json document;
  try {
    // The reference recurses, so the depth stays modest.
    document = base::parse_json(std::string_view(reinterpret_cast<const char*>(data), size),
                                {.max_depth = 256});
  } catch (const base::JsonParseError&) {
    return 0;
  }
  bool leaked = false;
  try {
    cia::detail::reject_sensitive_keys(document);
  } catch (const cia::ComputeInferenceAdapterError& error) {
    if (error.code() != "compute_inference_privacy_leak") std::abort();
    leaked = true;
  }
  if (leaked != reference_leaks(document)) std::abort();
  return 0;
}
