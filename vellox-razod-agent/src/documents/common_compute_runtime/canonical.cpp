#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::common_compute_runtime {
namespace {

// Whether every number is an integer the form admits and, when asked, every text and key is
// UTF-8. Walks with a stack of its own, so that a deep value built in memory cannot exhaust the
// thread's.
bool writable(const base::Json& root, bool check_utf8) {
  std::vector<const base::Json*> pending{&root};
  while (!pending.empty()) {
    const base::Json& value = *pending.back();
    pending.pop_back();
    switch (value.kind()) {
      case base::JsonKind::Null:
      case base::JsonKind::Bool:
        break;
      case base::JsonKind::Integer: {
        const std::optional<std::uint64_t> number = value.to_uint64();
        if (!number || *number > MAX_CANONICAL_INTEGER) return false;
        break;
      }
      case base::JsonKind::Float:
        return false;
      case base::JsonKind::String:
        if (check_utf8 && !base::is_valid_utf8(value.as_string_view())) return false;
        break;
      case base::JsonKind::Array:
        for (const base::Json& item : value.as_array()) pending.push_back(&item);
        break;
      case base::JsonKind::Object:
        for (const base::JsonMember& member : value.as_object().members()) {
          if (check_utf8 && !base::is_valid_utf8(member.key)) return false;
          pending.push_back(&member.value);
        }
        break;
    }
  }
  return true;
}

// The compact writer with sorted keys gives exactly the canonical text once the numbers are
// known to be small integers: its escapes are the canonical ones and it sorts by UTF-8 bytes.
std::optional<std::string> canonical_text(const base::Json& value, bool check_utf8) {
  if (!writable(value, check_utf8)) return std::nullopt;
  return base::write_json(value, {.sort_keys = true});
}

}  // namespace

bool write_value(std::string& out, const base::Json& value) {
  const std::optional<std::string> text = canonical_text(value, true);
  if (!text) return false;
  out += *text;
  return true;
}

std::string canonical_json(const base::Json& value) {
  std::optional<std::string> text = canonical_text(value, true);
  if (!text) fail(CommonComputeRuntimeError::InvalidCanonicalJson);
  text->push_back('\n');
  return std::move(*text);
}

base::Json parse_canonical_value(std::string_view bytes, std::size_t max_bytes) {
  constexpr auto refused = CommonComputeRuntimeError::InvalidCanonicalJson;
  if (bytes.empty() || bytes.size() > max_bytes || bytes.back() != '\n') fail(refused);
  base::Json value;
  try {
    value =
        base::parse_json(bytes, {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins,
                                 .max_bytes = bytes.size(),
                                 .max_depth = MAX_CANONICAL_DEPTH});
  } catch (const base::JsonParseError&) {
    fail(refused);
  }
  // The parser has checked the UTF-8 already. The final line feed is known to be there.
  const std::optional<std::string> again = canonical_text(value, false);
  if (!again || bytes.substr(0, bytes.size() - 1) != *again) fail(refused);
  return value;
}

}  // namespace vellox_razod_agent::common_compute_runtime
