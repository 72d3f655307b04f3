/*
 * Turns untrusted JSON into typed inference records and refuses whatever departs from the contract
 * with an InferenceContractError. A request body goes through load_request_json for size, UTF-8
 * and strict parsing, then through a record's from_dict for keys and values, and last through the
 * lookup of its pack and version. The from_dict methods check the exact key set before they fetch
 * members, because the fetch does not test for absence. The to_dict methods rebuild the JSON from
 * the checked fields, and the request digests are taken over that. Job states are checked
 * separately, against fixed sets and a transition table.
 */
#include "vellox/inference/contracts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/json_escape.hpp"
#include "base/text.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::inference::contracts {

using base::Json;
using base::JsonObject;

namespace {

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The size is compared first, so a text of the wrong length is refused without its characters
// being looked at.
bool lower_hex_of_length(std::string_view text, std::size_t length) noexcept {
  return text.size() == length && std::all_of(text.begin(), text.end(), is_lower_hex);
}

[[noreturn]] void fail(std::string message) { throw InferenceContractError(message); }

// Gives text such as ["a", "b"] for the key mismatch message, and [] for an empty list.
std::string key_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) out += ", ";
    out += base::quoted(keys[i]);
  }
  return out + "]";
}

const Json& member(const JsonObject& object, std::string_view key) {
  // Only called after exact_keys has accepted the object.
  return *object.find(key);
}

// A value that is not a string gives false instead of an error. Callers rely on this: after a true
// result they may call as_string.
bool is_one_of(const Json& value, std::initializer_list<std::string_view> choices) {
  if (!value.is_string()) return false;
  const std::string_view text = value.as_string_view();
  return std::find(choices.begin(), choices.end(), text) != choices.end();
}

// Accepts two or three lowercase letters, optionally followed by a hyphen and two uppercase
// letters. "en", "deu" and "pt-BR" pass; "e", "engl", "en-" and "en-us" do not.
bool matches_language(std::string_view text) noexcept {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  std::size_t letters = 0;
  while (letters < text.size() && lower(text[letters])) ++letters;
  if (letters < 2 || letters > 3) return false;
  const std::string_view rest = text.substr(letters);
  if (rest.empty()) return true;
  return rest.size() == 3 && rest[0] == '-' && upper(rest[1]) && upper(rest[2]);
}

// Shared by both request types. The caller must have checked the keys of the outer document
// already, since "input" is fetched without a test.
void read_text_input(const JsonObject& document, std::string& text) {
  const JsonObject& input = detail::object(member(document, "input"), "input");
  detail::exact_keys(input, "input", {"kind", "text"});
  const Json& kind = member(input, "kind");
  if (!kind.is_string() || kind.as_string_view() != "text") fail("input.kind must be text in v1");
  text = detail::bounded_string(member(input, "text"), "input.text",
                                {.maximum_bytes = MAX_INPUT_TEXT_BYTES});
}

Json text_input(const std::string& text) { return JsonObject{{"kind", "text"}, {"text", text}}; }

// ---- The strict body reader ---------------------------------------------------------------------
//
// Written here rather than taken from base's reader because the order of refusals is part of the
// contract: a non-finite literal fails where it is read, while a repeated key fails only when its
// object closes (so an inner object is judged before its parent, and an object that never closes
// reports a syntax error instead). A \u escape of a lone surrogate is kept as its three-byte form,
// which the string checks then refuse as invalid Unicode.

constexpr std::size_t MAX_REQUEST_DEPTH = 1000;

// Carries no message because load_request_json turns it into one general refusal. Being a type of
// its own, it keeps syntax faults apart from contract errors, which pass through with their own
// text.
class SyntaxError {};

// A recursive descent reader over one body. Each read function starts at pos_ and leaves it just
// after what it consumed, so the caller can go on to the next delimiter. An instance is meant for
// one call of document, as pos_ is not reset.
class RequestReader {
 public:
  explicit RequestReader(std::string_view text) : text_(text) {}

  Json document() {
    skip_space();
    Json value = read_value(0);
    skip_space();
    // Anything but whitespace after the first value is a fault, so "{} {}" is refused.
    if (pos_ != text_.size()) throw SyntaxError{};
    return value;
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Moves pos_ only on a full match, which lets read_value try one word after another from the
  // same place.
  bool take(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Json read_value(std::size_t depth) {
    if (pos_ >= text_.size()) throw SyntaxError{};
    const char c = text_[pos_];
    if (c == '{') return read_object(depth + 1);
    if (c == '[') return read_array(depth + 1);
    if (c == '"') return Json(read_string());
    if (take("null")) return Json();
    if (take("true")) return Json(true);
    if (take("false")) return Json(false);
    // These three must be tried before the number branch: "-Infinity" begins with a minus sign,
    // and read_number would report it as a plain syntax error.
    if (take("NaN")) reject_json_constant("NaN");
    if (take("Infinity")) reject_json_constant("Infinity");
    if (take("-Infinity")) reject_json_constant("-Infinity");
    if (c == '-' || (c >= '0' && c <= '9')) return read_number();
    throw SyntaxError{};
  }

  [[noreturn]] static void reject_json_constant(std::string_view literal) {
    fail("request JSON contains unsupported constant " + std::string(literal));
  }

  Json read_object(std::size_t depth) {
    // Depth counts the containers open at this point, objects and arrays together. The 1000th
    // level is read and the 1001st is refused, which bounds the recursion and so the stack a
    // hostile nesting can use.
    if (depth > MAX_REQUEST_DEPTH) throw SyntaxError{};
    ++pos_;
    // Members are gathered here first and become an object only at the closing brace. Testing keys
    // as they arrive would change which fault is reported first.
    std::vector<std::pair<std::string, Json>> pairs;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return Json::object();
    }
    for (;;) {
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != '"') throw SyntaxError{};
      std::string key = read_string();
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':') throw SyntaxError{};
      ++pos_;
      skip_space();
      Json value = read_value(depth);
      pairs.emplace_back(std::move(key), std::move(value));
      skip_space();
      if (pos_ >= text_.size()) throw SyntaxError{};
      if (text_[pos_] == ',') {
        // The loop then demands a quote, so a trailing comma as in {"a":1,} is a syntax error.
        ++pos_;
        continue;
      }
      if (text_[pos_] == '}') {
        ++pos_;
        break;
      }
      throw SyntaxError{};
    }
    return reject_duplicate_keys(std::move(pairs));
  }

  static Json reject_duplicate_keys(std::vector<std::pair<std::string, Json>> pairs) {
    Json result = Json::object();
    JsonObject& object = result.as_object();
    object.reserve(pairs.size());
    for (auto& [key, value] : pairs) {
      if (object.contains(key)) fail("request JSON contains duplicate key " + base::quoted(key));
      object.insert_or_assign(key, std::move(value));
    }
    return result;
  }

  Json read_array(std::size_t depth) {
    if (depth > MAX_REQUEST_DEPTH) throw SyntaxError{};
    ++pos_;
    Json result = Json::array();
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return result;
    }
    base::JsonArray items;
    for (;;) {
      skip_space();
      // After a comma a value must follow, so in [1,] the closing bracket reaches read_value and
      // is refused there.
      items.push_back(read_value(depth));
      skip_space();
      if (pos_ >= text_.size()) throw SyntaxError{};
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == ']') {
        ++pos_;
        break;
      }
      throw SyntaxError{};
    }
    return Json(std::move(items));
  }

  // Takes the longest prefix that is a valid JSON number and leaves the rest to the caller. "01"
  // is read as 0, and the "1" left over then fails as an unexpected character.
  Json read_number() {
    const std::size_t start = pos_;
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (text_[pos_] == '-') ++pos_;
    if (!digit()) throw SyntaxError{};
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    bool is_float = false;
    // The point is taken only when a digit follows. In "1." the point stays unread and is refused
    // by the caller.
    if (pos_ < text_.size() && text_[pos_] == '.' && pos_ + 1 < text_.size() &&
        text_[pos_ + 1] >= '0' && text_[pos_ + 1] <= '9') {
      is_float = true;
      ++pos_;
      while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      // Looks ahead with a separate index, so pos_ stays before the "e" unless at least one
      // exponent digit is found, as it is not in "1e+".
      std::size_t at = pos_ + 1;
      if (at < text_.size() && (text_[at] == '+' || text_[at] == '-')) ++at;
      if (at < text_.size() && text_[at] >= '0' && text_[at] <= '9') {
        is_float = true;
        pos_ = at;
        while (digit()) ++pos_;
      }
    }
    const std::string number(text_.substr(start, pos_ - start));
    // The spelling decides the kind: 1 is built as an integer, while 1.0 and 1e0 become doubles.
    if (!is_float) return Json::integer_from_text(number);
    return Json(std::strtod(number.c_str(), nullptr));
  }

  // Reads four hex digits of either case, most significant first, shifting by four bits each time:
  // "00e9" gives 0xE9. The result is at most 0xFFFF.
  unsigned read_hex4() {
    if (pos_ + 4 > text_.size()) throw SyntaxError{};
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        throw SyntaxError{};
      }
    }
    return value;
  }

  // Used for keys and values alike, with pos_ on the opening quote. Unescaped bytes are copied as
  // they stand, since load_request_json has already checked the body as UTF-8.
  std::string read_string() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) throw SyntaxError{};
      // The unsigned type matters for the control character test below: as a signed char, a byte
      // of a multi-byte character would be negative and be refused as less than 0x20.
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) throw SyntaxError{};
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= text_.size()) throw SyntaxError{};
      const char e = text_[pos_++];
      switch (e) {
        case 'u': {
          unsigned code = read_hex4();
          if (code >= 0xD800 && code <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const std::size_t back = pos_;
            pos_ += 2;
            const unsigned low = read_hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              base::append_utf8(
                  out, static_cast<char32_t>(0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00)));
              break;
            }
            pos_ = back;
          }
          base::append_wtf8(out, static_cast<char32_t>(code));  // a lone surrogate kept
          break;
        }
        default:
          // A zero result marks a letter that is no short escape, and the string is then refused.
          if (const char plain = base::json_short_escape(e)) {
            out += plain;
            break;
          }
          throw SyntaxError{};
      }
    }
  }

  // A view, so the body must outlive the reader. Strings in the result are built separately and do
  // not point into it.
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool matches_sha256_pattern(std::string_view text) noexcept {
  return lower_hex_of_length(text, 64);
}

bool matches_job_id_pattern(std::string_view text) noexcept {
  return lower_hex_of_length(text, 32);
}

// The first character must be a lowercase letter or a digit; after it dots, underscores and
// hyphens are allowed too. "a.b-1" passes, while ".a", "A" and the empty text do not.
bool matches_safe_identifier_pattern(std::string_view text) noexcept {
  auto head = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (text.empty() || !head(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [&](char c) { return head(c) || c == '.' || c == '_' || c == '-'; });
}

namespace detail {

// The reference points into the given value, which must stay alive while the members are read.
const JsonObject& object(const Json& value, std::string_view name) {
  if (!value.is_object()) fail(std::string(name) + " must be an object");
  return value.as_object();
}

void exact_keys(const JsonObject& value, std::string_view name,
                const std::set<std::string>& expected) {
  // One pass collects the unknown keys and counts the expected ones. With no unknown keys and a
  // full count the sets are equal, and the missing keys need not be worked out. For expected keys
  // kind and text, an object with kind and note reports missing text and unknown note.
  std::vector<std::string> unknown;
  std::size_t present = 0;
  for (const auto& m : value.members()) {
    if (expected.contains(std::string(m.key))) {
      ++present;
    } else {
      unknown.emplace_back(m.key);
    }
  }
  if (unknown.empty() && present == expected.size()) return;
  std::vector<std::string> missing;
  for (const std::string& key : expected) {  // std::set of UTF-8 sorts by code point
    if (!value.contains(key)) missing.push_back(key);
  }
  // Sorted so that the message does not depend on the order in which the sender wrote the keys.
  std::sort(unknown.begin(), unknown.end());
  fail(std::string(name) + " keys do not match the contract; missing=" + key_list(missing) +
       ", unknown=" + key_list(unknown));
}

// Faults are reported in a fixed order: type, NUL, invalid Unicode, length. The length counts
// UTF-8 bytes and not characters, so "é" takes two. The returned reference points into the value.
const std::string& bounded_string(const Json& value, std::string_view name, BoundedString bounds) {
  if (!value.is_string()) fail(std::string(name) + " must be a string");
  const std::string& text = value.as_string();
  if (text.find('\0') != std::string::npos) fail(std::string(name) + " must not contain NUL");
  if (!base::is_valid_utf8(text)) fail(std::string(name) + " must contain valid Unicode");
  if ((text.empty() && !bounds.allow_empty) || text.size() > bounds.maximum_bytes) {
    fail(std::string(name) + " must contain between " + (bounds.allow_empty ? "0" : "1") + " and " +
         std::to_string(bounds.maximum_bytes) + " UTF-8 bytes");
  }
  return text;
}

std::int64_t integer(const Json& value, std::string_view name, IntegerRange range) {
  // A value that is not an integer and one that to_int64 cannot give both end as an empty
  // optional, so they get the same message as a number out of range. Both bounds are inclusive.
  const std::optional<std::int64_t> number = value.is_integer() ? value.to_int64() : std::nullopt;
  if (!number || *number < range.minimum || *number > range.maximum) {
    fail(std::string(name) + " must be an integer between " + std::to_string(range.minimum) +
         " and " + std::to_string(range.maximum));
  }
  return *number;
}

const std::string& sha256(const Json& value, std::string_view name) {
  if (!value.is_string() || !matches_sha256_pattern(value.as_string_view())) {
    fail(std::string(name) + " must be a lowercase SHA-256 digest");
  }
  return value.as_string();
}

Json load_request_json(std::string_view body) {
  // The size comes first, so an oversized body is refused before it is scanned or parsed.
  if (body.empty() || body.size() > MAX_HTTP_BODY_BYTES) {
    fail("request body must contain between 1 and " + std::to_string(MAX_HTTP_BODY_BYTES) +
         " bytes");
  }
  if (!base::is_valid_utf8(body)) fail("request body must be valid UTF-8");
  try {
    return RequestReader(body).document();
  } catch (const SyntaxError&) {
    fail("request body must be bounded valid JSON");
  } catch (const std::invalid_argument& error) {
    // A contract error, such as a repeated key or NaN, keeps its own message. Another
    // invalid_argument raised during parsing is replaced by the general one.
    if (dynamic_cast<const InferenceContractError*>(&error) != nullptr) throw;
    fail("request body must be bounded valid JSON");
  }
}

}  // namespace detail

std::string validate_idempotency_key(const Json& value) {
  const std::string& key = detail::bounded_string(value, "Idempotency-Key",
                                                  {.maximum_bytes = MAX_IDEMPOTENCY_KEY_BYTES});
  for (const char ch : key) {
    if (static_cast<unsigned char>(ch) > 0x7F) fail("Idempotency-Key must contain ASCII only");
  }
  // A second pass, so a key with both faults is refused for its non-ASCII character wherever the
  // two stand. Tab to carriage return and 0x1C to 0x1F are refused here; an ordinary space is
  // accepted.
  for (const char ch : key) {
    if ((ch >= 0x09 && ch <= 0x0D) || (ch >= 0x1C && ch <= 0x1F)) {
      fail("Idempotency-Key contains unsupported whitespace");
    }
  }
  return key;
}

std::string validate_job_id(const Json& value) {
  if (!value.is_string() || !matches_job_id_pattern(value.as_string_view())) {
    fail("job_id must be 32 lowercase hexadecimal characters");
  }
  return value.as_string();
}

// ---- Job states --------------------------------------------------------------------------------

const std::set<std::string> INFERENCE_STATES = {"accepted", "inspecting", "admitted",  "loading",
                                                "prefill",  "generating", "completed", "rejected",
                                                "failed",   "cancelling", "cancelled"};
const std::set<std::string> TERMINAL_STATES = {"rejected", "completed", "failed", "cancelled"};
// Derived from the two sets above, which must stay defined before it because objects in one file
// are initialised in order. It holds the states that validate_transition lets a job leave.
const std::set<std::string> NONTERMINAL_STATES = [] {
  std::set<std::string> states;
  for (const std::string& state : INFERENCE_STATES) {
    if (!TERMINAL_STATES.contains(state)) states.insert(state);
  }
  return states;
}();
const std::set<std::string> PUBLIC_ERROR_CODES = {
    "cancelled",           "generation_failed", "generation_timed_out", "input_too_large",
    "insufficient_memory", "model_changed",     "model_incompatible",   "model_unavailable",
    "queue_full",          "runtime_restarted", "runtime_unavailable"};

namespace {

// Holds one row for each nonterminal state, and validate_transition depends on that. A new
// nonterminal state needs a row here. The moves to "cancelling" and "failed" are added there and
// do not appear in the table.
const std::map<std::string, std::set<std::string>, std::less<>>& forward_transitions() {
  static const std::map<std::string, std::set<std::string>, std::less<>> table = {
      {"accepted", {"inspecting"}},          {"inspecting", {"admitted", "rejected"}},
      {"admitted", {"loading", "rejected"}}, {"loading", {"prefill"}},
      {"prefill", {"generating"}},           {"generating", {"completed"}},
      {"cancelling", {"cancelled"}}};
  return table;
}

}  // namespace

std::string validate_state(const Json& value) {
  if (!value.is_string() || !INFERENCE_STATES.contains(value.as_string())) {
    fail("state is not part of the inference state machine");
  }
  return value.as_string();
}

std::optional<std::string> validate_public_error(const Json& value,
                                                 const std::optional<std::string>& terminal_state) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string() || !PUBLIC_ERROR_CODES.contains(value.as_string())) {
    fail("public_error is not a stable public error code");
  }
  // An absent terminal state does not equal "completed", so an error code is accepted while the
  // outcome is unknown. A null error has returned earlier and is fine for a completed job.
  if (terminal_state == "completed") fail("a completed job cannot contain a public error");
  return value.as_string();
}

std::optional<std::string> validate_public_error(const std::optional<std::string>& value,
                                                 const std::optional<std::string>& terminal_state) {
  // An empty optional becomes JSON null, so both overloads follow the same rules.
  return validate_public_error(value ? Json(*value) : Json(), terminal_state);
}

void validate_transition(std::string_view current, std::string_view target) {
  validate_state(Json(current));
  validate_state(Json(target));
  const std::string from(current);
  if (TERMINAL_STATES.contains(from)) fail("terminal state '" + from + "' cannot transition");
  // A copy, because the additions below must not reach the shared table. The lookup is not tested:
  // the name is a known state and not terminal, so it has a row. From "accepted" the result is
  // inspecting, cancelling and failed.
  std::set<std::string> allowed = forward_transitions().find(from)->second;
  // A job that is already cancelling cannot enter that state again; it can go on to "cancelled" or
  // "failed".
  if (from != "cancelling") allowed.insert("cancelling");
  allowed.insert("failed");
  if (!allowed.contains(std::string(target))) {
    fail("invalid inference transition: " + from + " -> " + std::string(target));
  }
}

// ---- Records -----------------------------------------------------------------------------------

TextCapsuleFileV0 TextCapsuleFileV0::from_dict(const Json& payload) {
  const JsonObject& document = detail::object(payload, "capsule file");
  detail::exact_keys(document, "capsule file", {"ordinal", "bytes", "fingerprint"});
  TextCapsuleFileV0 file;
  file.ordinal =
      detail::integer(member(document, "ordinal"), "file.ordinal", {.minimum = 0, .maximum = 127});
  // The upper bound is 2^44, or 17592186044416 bytes.
  file.bytes = detail::integer(member(document, "bytes"), "file.bytes",
                               {.minimum = 1, .maximum = std::int64_t{1} << 44});
  file.fingerprint = detail::bounded_string(member(document, "fingerprint"), "file.fingerprint",
                                            {.maximum_bytes = MAX_FINGERPRINT_BYTES});
  return file;
}

Json TextCapsuleFileV0::to_dict() const {
  return JsonObject{{"ordinal", ordinal}, {"bytes", bytes}, {"fingerprint", fingerprint}};
}

TextCapsuleV0 TextCapsuleV0::from_dict(const Json& payload) {
  const JsonObject& document = detail::object(payload, "TextCapsule v0");
  detail::exact_keys(document, "TextCapsule v0",
                     {"format", "version", "capsule_id", "display_name", "source_class",
                      "identity_strength", "files", "gguf", "dialogue_profile"});
  const Json& format = member(document, "format");
  const Json& version = member(document, "version");
  // Only the integer 0 is version 0: a boolean or 0.0 is refused.
  if (!format.is_string() || format.as_string_view() != "vellox-text-capsule" ||
      !version.is_integer() || version.to_int64() != 0) {
    fail("unsupported TextCapsule format or version");
  }
  TextCapsuleV0 capsule;
  const Json& source_class = member(document, "source_class");
  if (!is_one_of(source_class, {"vellox", "lmstudio", "development_fixture"})) {
    fail("unsupported TextCapsule source_class");
  }
  const Json& identity_strength = member(document, "identity_strength");
  if (!is_one_of(identity_strength, {"archive_verified", "file_fingerprint", "content_sha256"})) {
    fail("unsupported TextCapsule identity_strength");
  }
  capsule.source_class = source_class.as_string();
  capsule.identity_strength = identity_strength.as_string();
  const Json& files = member(document, "files");
  if (!files.is_array() || files.as_array().empty() ||
      files.as_array().size() > MAX_CAPSULE_FILES) {
    fail("TextCapsule files must contain between 1 and " + std::to_string(MAX_CAPSULE_FILES) +
         " entries");
  }
  for (const Json& entry : files.as_array()) {
    capsule.files.push_back(TextCapsuleFileV0::from_dict(entry));
  }
  // Runs after every entry has been read, so a malformed entry is reported before a wrong order.
  // The ordinal must equal the position: 0, 1 passes, while 1, 0 and 0, 2 are refused.
  for (std::size_t i = 0; i < capsule.files.size(); ++i) {
    if (capsule.files[i].ordinal != static_cast<std::int64_t>(i)) {
      fail("TextCapsule file ordinals must be contiguous from zero");
    }
  }
  const JsonObject& gguf = detail::object(member(document, "gguf"), "TextCapsule gguf");
  detail::exact_keys(gguf, "TextCapsule gguf",
                     {"architecture", "quantization", "training_context", "tensor_schema_sha256"});
  const Json& schema = member(gguf, "tensor_schema_sha256");
  // The key must be present but may be null, which leaves the optional digest empty.
  if (!schema.is_null()) {
    capsule.tensor_schema_sha256 = detail::sha256(schema, "gguf.tensor_schema_sha256");
  }
  capsule.capsule_id = detail::sha256(member(document, "capsule_id"), "capsule_id");
  capsule.display_name = detail::bounded_string(member(document, "display_name"), "display_name",
                                                {.maximum_bytes = MAX_DISPLAY_NAME_BYTES});
  capsule.architecture = detail::bounded_string(member(gguf, "architecture"), "gguf.architecture",
                                                {.maximum_bytes = 128});
  capsule.quantization = detail::bounded_string(member(gguf, "quantization"), "gguf.quantization",
                                                {.maximum_bytes = 128});
  capsule.training_context =
      detail::integer(member(gguf, "training_context"), "gguf.training_context",
                      {.minimum = 1, .maximum = std::int64_t{1} << 24});
  capsule.dialogue_profile = detail::bounded_string(member(document, "dialogue_profile"),
                                                    "dialogue_profile", {.maximum_bytes = 128});
  return capsule;
}

Json TextCapsuleV0::to_dict() const {
  base::JsonArray file_documents;
  for (const TextCapsuleFileV0& file : files) file_documents.push_back(file.to_dict());
  // An absent tensor digest is written as null and not left out, because from_dict demands the
  // key.
  return JsonObject{
      {"format", "vellox-text-capsule"},
      {"version", 0},
      {"capsule_id", capsule_id},
      {"display_name", display_name},
      {"source_class", source_class},
      {"identity_strength", identity_strength},
      {"files", Json(std::move(file_documents))},
      {"gguf", JsonObject{{"architecture", architecture},
                          {"quantization", quantization},
                          {"training_context", training_context},
                          {"tensor_schema_sha256",
                           tensor_schema_sha256 ? Json(*tensor_schema_sha256) : Json()}}},
      {"dialogue_profile", dialogue_profile}};
}

InferenceIntentV1 InferenceIntentV1::from_dict(const Json& payload) {
  const JsonObject& document = detail::object(payload, "intent");
  detail::exact_keys(document, "intent",
                     {"surface", "pack_id", "pack_version", "mode", "trial_profile"});
  // The value is checked but not copied into the record; to_dict writes the record's own surface
  // member.
  const Json& surface = member(document, "surface");
  if (!surface.is_string() || surface.as_string_view() != "model_lab") {
    fail("intent.surface must be model_lab in v1");
  }
  InferenceIntentV1 intent;
  intent.pack_id = detail::bounded_string(member(document, "pack_id"), "intent.pack_id",
                                          {.maximum_bytes = MAX_PACK_ID_BYTES});
  if (!matches_safe_identifier_pattern(intent.pack_id)) {
    fail("intent.pack_id is not a canonical identifier");
  }
  const Json& mode = member(document, "mode");
  if (!is_one_of(mode, {"benchmark", "guided"})) fail("intent.mode is unsupported");
  intent.mode = mode.as_string();
  const Json& trial_profile = member(document, "trial_profile");
  if (!is_one_of(trial_profile, {"explore", "reproducible"})) {
    fail("intent.trial_profile is unsupported");
  }
  intent.trial_profile = trial_profile.as_string();
  intent.pack_version = detail::integer(member(document, "pack_version"), "intent.pack_version",
                                        {.minimum = 1, .maximum = 2147483647});
  return intent;
}

Json InferenceIntentV1::to_dict() const {
  return JsonObject{{"surface", surface},
                    {"pack_id", pack_id},
                    {"pack_version", pack_version},
                    {"mode", mode},
                    {"trial_profile", trial_profile}};
}

CreateLocalInferenceRequestV1 CreateLocalInferenceRequestV1::from_dict(const Json& payload) {
  const JsonObject& document = detail::object(payload, "CreateLocalInferenceRequest v1");
  detail::exact_keys(document, "CreateLocalInferenceRequest v1", {"model_id", "input", "intent"});
  CreateLocalInferenceRequestV1 request;
  // The input is read before the model id and the intent, so its fault is the one reported when
  // several are wrong.
  read_text_input(document, request.text);
  request.model_id = detail::sha256(member(document, "model_id"), "model_id");
  request.intent = InferenceIntentV1::from_dict(member(document, "intent"));
  return request;
}

Json CreateLocalInferenceRequestV1::to_dict() const {
  return JsonObject{
      {"model_id", model_id}, {"input", text_input(text)}, {"intent", intent.to_dict()}};
}

std::string CreateLocalInferenceRequestV1::request_sha256() const {
  // Hashes the canonical form of the checked fields and not the received bytes, so whitespace, key
  // order and escape spelling in the body do not change the digest.
  return format::sha256_bytes(format::canonical_json(to_dict()));
}

CreateTaskInferenceRequestV1 CreateTaskInferenceRequestV1::from_dict(const Json& payload) {
  const JsonObject& document = detail::object(payload, "CreateTaskInferenceRequest v1");
  detail::exact_keys(document, "CreateTaskInferenceRequest v1", {"task", "input", "intent"});
  const JsonObject& task = detail::object(member(document, "task"), "task");
  // The presence of the key decides, not its value. A null model_id therefore counts as pinned and
  // is refused later as a bad digest.
  const bool pinned = task.contains("model_id");
  if (pinned) {
    detail::exact_keys(task, "task", {"family", "language", "model_id"});
  } else {
    detail::exact_keys(task, "task", {"family", "language"});
  }
  CreateTaskInferenceRequestV1 request;
  const Json& family = member(task, "family");
  if (!is_one_of(family, {"writing", "translation", "code", "conversation"})) {
    fail("unsupported task family");
  }
  request.family = family.as_string();
  const Json& language = member(task, "language");
  if (!language.is_string() || !matches_language(language.as_string_view())) {
    fail("unsupported task language");
  }
  request.language = language.as_string();
  read_text_input(document, request.text);
  request.intent = InferenceIntentV1::from_dict(member(document, "intent"));
  if (pinned) request.model_id = detail::sha256(member(task, "model_id"), "task.model_id");
  return request;
}

Json CreateTaskInferenceRequestV1::to_dict() const {
  JsonObject task{{"family", family}, {"language", language}};
  // Left out when absent, since from_dict would refuse a null here. A pinned and an unpinned
  // request therefore have different canonical forms.
  if (model_id) task.insert_or_assign("model_id", *model_id);
  return JsonObject{
      {"input", text_input(text)}, {"intent", intent.to_dict()}, {"task", std::move(task)}};
}

std::string CreateTaskInferenceRequestV1::request_sha256() const {
  return format::sha256_bytes(format::canonical_json(to_dict()));
}

void validate_known_pack(const InferenceIntentV1& intent,
                         const KnownPackVersions& known_pack_versions) {
  const auto entry = known_pack_versions.find(intent.pack_id);
  // Both parts must match: a known pack with a version outside its set is refused with the same
  // message as an unknown pack.
  if (entry == known_pack_versions.end() || !entry->second.contains(intent.pack_version)) {
    fail("intent references an unknown Model Lab pack/version");
  }
}

CreateLocalInferenceRequestV1 parse_create_local_inference_request_body_v1(
    std::string_view body, const KnownPackVersions& known_pack_versions) {
  const Json payload = detail::load_request_json(body);
  CreateLocalInferenceRequestV1 request = CreateLocalInferenceRequestV1::from_dict(payload);
  validate_known_pack(request.intent, known_pack_versions);
  return request;
}

CreateInferenceRequestV1 parse_create_inference_request_body_v1(
    std::string_view body, const KnownPackVersions& known_pack_versions) {
  const Json payload = detail::load_request_json(body);
  // The object test must come first, as the payload may be any JSON value. One that is no object
  // falls through to the local form, which refuses it. A body with both "task" and "model_id" at
  // the top takes the task form and fails its key check.
  if (payload.is_object() && payload.as_object().contains("task")) {
    CreateTaskInferenceRequestV1 request = CreateTaskInferenceRequestV1::from_dict(payload);
    validate_known_pack(request.intent, known_pack_versions);
    return request;
  }
  CreateLocalInferenceRequestV1 request = CreateLocalInferenceRequestV1::from_dict(payload);
  validate_known_pack(request.intent, known_pack_versions);
  return request;
}

}  // namespace vellox::inference::contracts
