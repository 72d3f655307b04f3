// The engine-pack manifest is read with every repeated key refused, so that a manifest naming a
// key twice is unusable instead of silently taking one of the values.
#include <stdexcept>
#include <string>

#include "base/json.hpp"
#include "vellox/service/sidecar/sidecar.hpp"

namespace sidecar {

base::JsonObject reject_duplicate_json_keys(std::vector<std::pair<std::string, base::Json>> pairs) {
  base::JsonObject object;
  for (auto& [key, value] : pairs) {
    if (object.contains(key)) throw std::invalid_argument("engine-pack manifest repeats a key");
    object.insert_or_assign(std::move(key), std::move(value));
  }
  return object;
}

base::Json parse_engine_pack_manifest(std::string_view text) {
  try {
    return base::parse_json(text, {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::Reject,
                                   .allow_nonfinite = true});
  } catch (const base::JsonParseError& error) {
    if (error.reason() == base::JsonParseError::Reason::DuplicateKey) {
      std::throw_with_nested(std::invalid_argument("engine-pack manifest repeats a key"));
    }
    throw;
  }
}

}  // namespace sidecar
