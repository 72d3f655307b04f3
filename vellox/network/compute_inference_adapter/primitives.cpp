/*
 * Checks JSON values strictly and hands back typed C++ values, throwing
 * ComputeInferenceAdapterError with a short code at the first mismatch. Callers first fix a
 * document's member set with object(), then pass single members to digest(), label(), integer()
 * and the like. The hashing helpers reduce a document to the SHA-256 of its canonical JSON, which
 * is how identifiers inside receipts are derived and later recomputed. No state is kept between
 * calls.
 */
#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/network/compute_inference_adapter/compute_inference_adapter.hpp"

namespace vellox::compute_inference_adapter::detail {

void fail(const std::string& code) { throw ComputeInferenceAdapterError(code); }

// Equal sizes plus every expected key being found leave no room for an extra member: with three
// keys expected, a fourth member fails on size and a misspelt one fails on lookup. This holds only
// while the expected list repeats no key.
const base::Json& object(const base::Json& value, std::initializer_list<std::string_view> expected,
                         std::string_view /*label*/) {
  if (!value.is_object() || value.size() != expected.size()) {
    fail("compute_inference_invalid_schema");
  }
  for (std::string_view key : expected) {
    if (value.find(key) == nullptr) fail("compute_inference_invalid_schema");
  }
  return value;
}

void reject_sensitive_keys(const base::Json& value) {
  // Depth first with an explicit stack, so no document can exhaust the call stack.
  struct Frame {
    const base::Json* value;
    // Index of the next child to visit; the frame is popped once this equals the number of
    // children.
    std::size_t next = 0;
  };
  std::vector<Frame> stack{{&value}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const base::Json& current = *frame.value;
    if (current.is_object()) {
      const base::JsonObject& members = current.as_object();
      if (frame.next == members.size()) {
        stack.pop_back();
        continue;
      }
      const base::JsonMember& member = *(members.begin() + static_cast<std::ptrdiff_t>(frame.next));
      // Advance before the push below, because push_back may reallocate the stack and leave frame
      // dangling. The member reference survives that, since it points into the document.
      ++frame.next;
      if (SENSITIVE_KEYS.contains(base::case_fold(member.key))) {
        fail("compute_inference_privacy_leak");
      }
      stack.push_back({&member.value});
    } else if (current.is_array()) {
      const base::JsonArray& elements = current.as_array();
      if (frame.next == elements.size()) {
        stack.pop_back();
        continue;
      }
      stack.push_back({&elements[frame.next++]});
    } else {
      stack.pop_back();
    }
  }
}

// The returned reference points into value, so value must outlive it; label() and media_type()
// work the same way.
const std::string& digest(const base::Json& value) {
  if (!format::is_digest(value)) fail("compute_inference_invalid_schema");
  return value.as_string();
}

namespace {
bool alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool lower_alnum(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One part of a media type: a lower-case letter or digit, then letters, digits, ".", "+", "-".
bool media_part(std::string_view part, std::size_t maximum) noexcept {
  if (part.empty() || part.size() > maximum || !lower_alnum(part[0])) return false;
  return std::all_of(part.begin() + 1, part.end(),
                     [](char c) { return lower_alnum(c) || c == '.' || c == '+' || c == '-'; });
}
}  // namespace

// Accepts 1 to 128 ASCII characters, the first a letter or digit: "a:b-1" passes, ".a" does not.
// The size test must come first, as text[0] needs a non-empty view.
bool matches_label(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128 || !alnum(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return alnum(c) || c == '.' || c == '_' || c == ':' || c == '-';
  });
}

bool matches_media_type(std::string_view text) noexcept {
  // The split is at the first slash. A second slash falls into the right-hand part, where
  // media_part refuses it, so "text/plain" passes while "text/plain/x" and "Text/plain" fail.
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  return media_part(text.substr(0, slash), 64) && media_part(text.substr(slash + 1), 128);
}

const std::string& label(const base::Json& value) {
  if (!value.is_string() || !matches_label(value.as_string_view())) {
    fail("compute_inference_invalid_schema");
  }
  return value.as_string();
}

const std::string& media_type(const base::Json& value) {
  if (!value.is_string() || !matches_media_type(value.as_string_view())) {
    fail("compute_inference_invalid_schema");
  }
  return value.as_string();
}

std::int64_t integer(const base::Json& value, std::int64_t minimum, std::int64_t maximum) {
  // A big integer has no int64 value: it is out of range, never wrapped.
  const std::optional<std::int64_t> number = value.is_integer() ? value.to_int64() : std::nullopt;
  if (!number || *number < minimum || *number > maximum) fail("compute_inference_invalid_schema");
  return *number;
}

// Null means the value is absent; anything else must pass integer() in full.
std::optional<std::int64_t> optional_integer(const base::Json& value, std::int64_t minimum,
                                             std::int64_t maximum) {
  if (value.is_null()) return std::nullopt;
  return integer(value, minimum, maximum);
}

// A null allowed set means any non-empty string will do. An empty array is valid and gives an
// empty vector.
std::vector<std::string> string_tuple(const base::Json& value,
                                      const std::set<std::string, std::less<>>* allowed,
                                      std::size_t maximum) {
  if (!value.is_array() || value.size() > maximum) fail("compute_inference_invalid_schema");
  std::vector<std::string> out;
  for (const base::Json& element : value.as_array()) {
    if (!element.is_string() || element.as_string_view().empty()) {
      fail("compute_inference_invalid_schema");
    }
    if (allowed != nullptr && !allowed->contains(element.as_string_view())) {
      fail("compute_inference_invalid_schema");
    }
    out.push_back(element.as_string());
  }
  // Sorting a copy brings equal strings together while out keeps the input order: b, a, b sorts to
  // a, b, b and is refused.
  std::vector<std::string> sorted = out;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    fail("compute_inference_invalid_schema");
  }
  return out;
}

std::string document_sha256(const base::Json& value) {
  return format::sha256_bytes(format::canonical_json(value));
}

// An identifier stored in a document cannot cover itself, so it is left out before hashing. If the
// key is absent, the whole document is hashed.
std::string canonical_digest_without(const base::Json& object, std::string_view without) {
  base::Json copy = base::Json::object();
  for (const base::JsonMember& member : object.as_object()) {
    if (member.key != without) copy[member.key] = member.value;
  }
  return document_sha256(copy);
}

std::int64_t percentile(std::vector<std::int64_t> values, std::int64_t percentile) {
  // Empty input raises std::invalid_argument instead of one of the adapter's coded errors.
  if (values.empty()) throw std::invalid_argument("values must not be empty");
  return nearest_rank(std::move(values), percentile);
}

}  // namespace vellox::compute_inference_adapter::detail
