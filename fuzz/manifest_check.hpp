// What every manifest fuzz target checks for one input text: it is parsed as the container reader
// parses manifests and validated. Only the JSON reader's error and the validator's FormatError and
// UnsafePathError may come out; anything else (or a crash) is a finding. Validation must not change
// the document, and a manifest that passes must pass again after a trip through its canonical
// form, which must itself be stable.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace fuzz {

inline const base::JsonReadOptions& manifest_read_options() {
  return vellox::format::MANIFEST_JSON_READING;
}

// True when the manifest passed.
inline bool validates(const base::Json& manifest) {
  try {
    vellox::format::validate_manifest(manifest);
    return true;
  } catch (const vellox::errors::FormatError&) {
  } catch (const vellox::errors::UnsafePathError&) {
  }
  return false;
}

inline void check_manifest_text(std::string_view text) {
  base::Json manifest;
  try {
    manifest = base::parse_json(text, manifest_read_options());
  } catch (const base::JsonParseError&) {
    return;
  }
  // Compared through the canonical text, since NaN never equals itself.
  const std::string canonical = vellox::format::canonical_json(manifest);
  const bool valid = validates(manifest);
  if (vellox::format::canonical_json(manifest) != canonical) std::abort();

  base::Json again;
  try {
    again = base::parse_json(canonical, manifest_read_options());
  } catch (const base::JsonParseError&) {
    std::abort();  // the canonical writer wrote something its reader refuses
  }
  if (vellox::format::canonical_json(again) != canonical) std::abort();
  if (validates(again) != valid) std::abort();
}

}  // namespace fuzz
