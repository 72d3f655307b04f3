// What the modules of the localize contracts share and keep to themselves: the canonical writer,
// the exact reading steps before a typed read, the strict record readers and the small text checks.
// Each module reports these through its own error vocabulary.
//
// The canonical form is base/json's compact writer with sorted keys and one final line feed: keys
// in byte order, no white space, the two-character escapes for \b \t \n \f \r and \u00xx with
// lower-case digits for the other control bytes, every other character as its UTF-8 bytes. It
// differs from base/json's writer in two places only, both refusals: a value that holds a
// non-finite float or an integer outside the unsigned and signed 64-bit ranges has no canonical
// form here (base/json would write NaN or the integer's digits), because the localize value model
// holds such an integer as a double, whose text always has a fraction or an exponent. So a
// document naming such an integer is noncanonical, and writing such a value fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "common-localize/vellox-localize-contracts/src/errors.hpp"

namespace vellox_localize_contracts::detail {

using base::Json;

using vellox_localize_contracts::RecordRefused;

// Canonical bytes of a value, or nullopt when the value has no canonical form (see above).
std::optional<std::string> write_canonical(const Json& value);

// The outcome of the exact reading steps shared by every reader of canonical documents.
enum class ExactStep : std::uint8_t { Ok, TooLarge, Limits, Syntax, InvalidJson, Noncanonical };

// Length 1 to `bound`, the bounds scan with the same bound, the parse (the last of repeated keys
// wins, so a repeated key shows as noncanonical) and the byte-for-byte comparison with the
// canonical writing.
ExactStep read_exact(std::string_view text, std::size_t bound, Json& value);

// The strict reading of one record: an object whose keys are exactly the member names (optional
// members may be absent or null), or, where `positional` is allowed, an array of exactly as many
// values in declaration order (an optional member null in its slot, or left out at the end when
// `trailing_optional` says so).
class Fields {
 public:
  Fields(const Json& value, std::initializer_list<std::string_view> names, bool positional,
         std::initializer_list<std::string_view> optional = {}, bool trailing_optional = false);
  // The member's value; nullptr for an optional member that is absent or null.
  const Json* get(std::string_view name) const;
  const Json& need(std::string_view name) const;

 private:
  std::vector<std::string_view> names_;
  std::vector<std::string_view> optional_;
  std::vector<const Json*> values_;
};

std::uint64_t read_u64(const Json& value);
std::uint64_t read_bounded(const Json& value, std::uint64_t maximum);
std::string read_text(const Json& value);
bool read_bool(const Json& value);
std::optional<std::string> read_optional_text(const Json* value);
std::optional<bool> read_optional_bool(const Json* value);
std::vector<std::string> read_texts(const Json& value);
template <class T, class F>
std::vector<T> read_list(const Json& value, F read_one) {
  if (!value.is_array()) throw RecordRefused{};
  std::vector<T> out;
  out.reserve(value.as_array().size());
  for (const Json& element : value.as_array()) out.push_back(read_one(element));
  return out;
}
// An enumeration: a name string, or (where `object_form`) a one-member object naming it and
// holding null. Gives the index in `names`.
std::size_t read_enum(const Json& value, std::initializer_list<std::string_view> names,
                      bool object_form);

Json texts_json(const std::vector<std::string>& texts);
Json optional_text_json(const std::optional<std::string>& text);
Json optional_bool_json(const std::optional<bool>& value);

// Exactly 64 characters of 0-9 and a-f.
bool hex64(std::string_view text) noexcept;
// 1 to `maximum` bytes, each an ASCII letter of either case, a digit, "-", ".", ":" or "_" (the
// pipeline documents' labels).
bool pipeline_label(std::string_view text, std::size_t maximum = 128) noexcept;
// 1 to `maximum` bytes of a-z, 0-9, "-", ".", "/", ":" and "_" (the product service's labels).
bool product_label(std::string_view text, std::size_t maximum) noexcept;
// 2 to 35 bytes, not starting or ending with "-", "-"-separated non-empty parts of a-z and 0-9.
bool language_tag(std::string_view text) noexcept;

// SHA-256 over the tag, one zero byte and the bytes, as 64 lower-case hexadecimal digits.
std::string tagged_sha256(std::string_view tag, std::string_view bytes);
// The message a signature covers: the tag, one zero byte, the bytes.
std::string tagged_message(std::string_view tag, std::string_view bytes);
// Unpadded base64url that decodes to bytes and re-encodes to exactly the same text.
std::optional<base::Bytes> exact_base64url_decode(std::string_view text);
std::string base64url(std::string_view bytes);
std::string base64url(base::ByteView bytes);
// An Ed25519 signature of the message under a 32-byte seed, in unpadded base64url.
std::string sign_base64url(base::ByteView seed, std::string_view message);

}  // namespace vellox_localize_contracts::detail
