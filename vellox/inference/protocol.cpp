/*
 * Turns frames exchanged with a worker process into bytes and back, refusing whatever breaks the
 * protocol. A frame is a fixed little-endian header followed by a payload, which is raw UTF-8 text
 * for TOKEN_DELTA and a JSON object for the other kinds. Writing runs from write_frame through
 * encode_frame and encode_payload; reading runs from read_frame through decode_payload and a
 * strict JSON reader. Both directions share the KINDS table and validate_control_payload, so a
 * payload that may not be sent is not accepted either. Violations surface as
 * InferenceProtocolError, and the order of frames is checked separately by FrameSequenceValidator.
 */
#include "vellox/inference/protocol.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "base/json.hpp"
#include "base/json_escape.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::inference::protocol {
namespace {

using base::Json;
using base::JsonObject;

[[noreturn]] void fail(const std::string& message, std::exception_ptr cause = nullptr) {
  throw InferenceProtocolError(message, std::move(cause));
}

// One row of the protocol: a frame kind and the exact keys its payload object must have. Only the
// first key_count slots of keys are in use; READY fills all eight, so a kind with more keys needs
// a larger array.
struct KindEntry {
  FrameKind kind;
  std::string_view name;
  std::array<std::string_view, 8> keys;
  std::size_t key_count;
};

// A kind absent from this table is unknown to both encoding and decoding. TOKEN_DELTA has no keys
// because its payload is plain text and never reaches the key check.
constexpr KindEntry KINDS[] = {
    {FrameKind::INITIALIZE, "INITIALIZE", {"nonce", "protocol_version"}, 2},
    {FrameKind::PROBE, "PROBE", {}, 0},
    {FrameKind::INSPECT, "INSPECT", {"capsule"}, 1},
    {FrameKind::LOAD, "LOAD", {"model_files", "plan"}, 2},
    {FrameKind::GENERATE, "GENERATE", {"prompt", "sampling"}, 2},
    {FrameKind::CANCEL, "CANCEL", {}, 0},
    {FrameKind::UNLOAD, "UNLOAD", {}, 0},
    {FrameKind::PING, "PING", {}, 0},
    {FrameKind::SHUTDOWN, "SHUTDOWN", {}, 0},
    {FrameKind::READY,
     "READY",
     {"adapter_version", "backend_classes", "limits", "nonce", "operations", "protocol_version",
      "upstream_revision", "worker_sha256"},
     8},
    {FrameKind::ACK, "ACK", {"operation"}, 1},
    {FrameKind::PROBE_RESULT, "PROBE_RESULT", {"devices"}, 1},
    {FrameKind::INSPECT_RESULT, "INSPECT_RESULT", {"compatible", "details"}, 2},
    {FrameKind::STATE, "STATE", {"state"}, 1},
    {FrameKind::TOKEN_DELTA, "TOKEN_DELTA", {}, 0},
    {FrameKind::USAGE, "USAGE", {"output_tokens", "prompt_tokens", "rendered_prompt_sha256"}, 3},
    {FrameKind::COMPLETE, "COMPLETE", {"stop_reason"}, 1},
    {FrameKind::ERROR, "ERROR", {"code"}, 1},
    {FrameKind::PONG, "PONG", {}, 0},
};

// The pointer refers to the static table, so it stays valid for the life of the program; null
// means an unknown kind number.
const KindEntry* entry_of(std::uint16_t number) noexcept {
  for (const KindEntry& entry : KINDS) {
    if (static_cast<std::uint16_t>(entry.kind) == number) return &entry;
  }
  return nullptr;
}

// Upper-case digits are refused, so each digest has just one accepted spelling.
bool is_hex_of_length(std::string_view text, std::size_t length) noexcept {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Must begin with a lower-case letter or digit; after that dots, underscores and hyphens are
// allowed too. So "v1.2-a" passes, while ".a" and "V1" do not.
bool is_identifier(std::string_view text) noexcept {
  if (text.empty()) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(text.front())) return false;
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return lower_or_digit(c) || c == '.' || c == '_' || c == '-'; });
}

// ---- The walk over a control value --------------------------------------------------------

std::size_t control_json_nodes(const Json& value, std::size_t depth) {
  if (depth > MAX_JSON_DEPTH) fail("control JSON exceeds maximum nesting depth");
  switch (value.kind()) {
    case base::JsonKind::Null:
    case base::JsonKind::Bool:
      return 1;
    case base::JsonKind::String: {
      const std::string_view text = value.as_string_view();
      if (text.find('\0') != std::string_view::npos) fail("control JSON contains NUL");
      if (!base::is_valid_utf8(text)) fail("control JSON contains invalid Unicode");
      return 1;
    }
    case base::JsonKind::Integer:
      // Accepts -2^63 up to 2^64 - 1. The JSON reader keeps longer integers exact, so this is
      // where they are refused.
      if (value.to_int64() || value.to_uint64()) return 1;
      fail("control JSON integer exceeds the protocol range");
    case base::JsonKind::Float:
      if (std::isfinite(value.as_float())) return 1;
      fail("control JSON contains a non-finite number");
    case base::JsonKind::Array: {
      std::size_t total = 1;
      for (const Json& element : value.as_array()) {
        total += control_json_nodes(element, depth + 1);
        // Checked after each element, so the walk stops soon after passing the limit instead of
        // finishing a huge container.
        if (total > MAX_JSON_NODES) fail("control JSON contains too many values");
      }
      return total;
    }
    case base::JsonKind::Object: {
      std::size_t total = 1;
      for (const base::JsonMember& member : value.as_object()) {
        if (!base::is_valid_utf8(member.key)) fail("control JSON key contains invalid Unicode");
        total += 1 + control_json_nodes(member.value, depth + 1);
        if (total > MAX_JSON_NODES) fail("control JSON contains too many values");
      }
      return total;
    }
  }
  fail("control payload contains a non-JSON value");
}

// Returns a reference into the given value, so the value must outlive it. A null pointer is
// treated as bad text. The limit counts UTF-8 bytes, not characters: "é" uses two.
const std::string& bounded_text(const Json* value, const std::string& name,
                                std::size_t maximum_bytes = 256) {
  if (value == nullptr || !value->is_string() || value->as_string_view().empty() ||
      value->as_string_view().find('\0') != std::string_view::npos) {
    fail(name + " must be non-empty text without NUL");
  }
  if (!base::is_valid_utf8(value->as_string_view())) fail(name + " contains invalid Unicode");
  if (value->as_string_view().size() > maximum_bytes) {
    fail(name + " exceeds its maximum UTF-8 length");
  }
  return value->as_string();
}

void identifier(const Json* value, const std::string& name) {
  if (!is_identifier(bounded_text(value, name, 128))) fail(name + " is not a canonical identifier");
}

void bounded_integer(const Json* value, const std::string& name) {
  // A number beyond the signed 64-bit range gives an empty optional and is refused, so the
  // accepted range is 0 to 2^63 - 1, narrower than what the general walk allows.
  const std::optional<std::int64_t> number =
      value != nullptr && value->is_integer() ? value->to_int64() : std::nullopt;
  if (!number || *number < 0) fail(name + " must be a bounded non-negative integer");
}

// An empty list passes; a caller that needs at least one entry has to check that itself, as LOAD
// does. Errors name the position, for example "READY.operations[2]".
void bounded_text_list(const Json* value, const std::string& name, std::size_t maximum_items) {
  if (value == nullptr || !value->is_array() || value->size() > maximum_items) {
    fail(name + " must be a bounded list");
  }
  std::size_t index = 0;
  for (const Json& entry : value->as_array()) {
    bounded_text(&entry, name + "[" + std::to_string(index++) + "]", 4096);
  }
}

std::string key_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + keys[i] + "'";
  }
  return out + "]";
}

// Checks run from the outside in: object type, exact key set, the general walk, then the rules of
// each kind. The order matters, because once the key sets are equal each member() lookup below
// finds its key and its pointer can be used without a null test. Returns the payload it was given,
// unchanged.
const Json& validate_control_payload(const KindEntry& kind, const Json& payload) {
  const std::string name(kind.name);
  if (!payload.is_object()) fail(name + " payload must be a JSON object");
  const JsonObject& object = payload.as_object();
  std::set<std::string> expected(kind.keys.begin(), kind.keys.begin() + kind.key_count);
  std::set<std::string> actual;
  for (const base::JsonMember& member : object) actual.emplace(member.key);
  if (expected != actual) {
    std::vector<std::string> missing;
    std::vector<std::string> unknown;
    // std::set_difference needs sorted input, which the two sets provide. With {"nonce"} for
    // INITIALIZE, missing lists 'protocol_version' and unknown is empty.
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(),
                        std::back_inserter(missing));
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                        std::back_inserter(unknown));
    fail(name + " payload keys do not match; missing=" + key_list(missing) +
         ", unknown=" + key_list(unknown));
  }
  control_json_nodes(payload, 0);
  const auto member = [&](std::string_view key) { return object.find(key); };
  if (kind.kind == FrameKind::INITIALIZE || kind.kind == FrameKind::READY) {
    const Json* version = member("protocol_version");
    // Comparing the optional covers overflow as well: an integer that does not fit in 64 bits
    // gives an empty optional, which is unequal to any version.
    if (!version->is_integer() || version->to_int64() != PROTOCOL_VERSION) {
      fail("payload protocol version does not match the frame");
    }
    bounded_text(member("nonce"), name + ".nonce", 256);
  }
  switch (kind.kind) {
    case FrameKind::READY: {
      identifier(member("adapter_version"), "READY.adapter_version");
      const Json* worker = member("worker_sha256");
      if (!worker->is_string() || !is_hex_of_length(worker->as_string_view(), 64)) {
        fail("READY.worker_sha256 is invalid");
      }
      const Json* revision = member("upstream_revision");
      if (!revision->is_string() || !is_hex_of_length(revision->as_string_view(), 40)) {
        fail("READY.upstream_revision is invalid");
      }
      bounded_text_list(member("operations"), "READY.operations", 64);
      bounded_text_list(member("backend_classes"), "READY.backend_classes", 64);
      const Json* limits = member("limits");
      // Two members, with both names found, means exactly these keys and no others.
      if (!limits->is_object() || limits->size() != 2 || !limits->find("control_bytes") ||
          !limits->find("token_delta_bytes")) {
        fail("READY.limits keys do not match the protocol");
      }
      const Json& control = limits->at("control_bytes");
      const Json& token = limits->at("token_delta_bytes");
      // The worker must report the very same limits as this side; smaller ones are refused too, so
      // both ends agree on which frames are oversized.
      if (!control.is_integer() || control.to_int64() != std::int64_t{MAX_CONTROL_PAYLOAD_BYTES} ||
          !token.is_integer() || token.to_int64() != std::int64_t{MAX_TOKEN_DELTA_BYTES}) {
        fail("READY.limits do not match parent limits");
      }
      break;
    }
    // Only the outer type is checked here; the contents of the capsule have passed just the
    // general walk. The same holds for the plan, prompt, sampling and details objects and for the
    // entries of devices.
    case FrameKind::INSPECT:
      if (!member("capsule")->is_object()) fail("INSPECT.capsule must be an object");
      break;
    case FrameKind::LOAD:
      bounded_text_list(member("model_files"), "LOAD.model_files", 128);
      if (member("model_files")->size() == 0 || !member("plan")->is_object()) {
        fail("LOAD requires model files and a plan object");
      }
      break;
    case FrameKind::GENERATE:
      if (!member("prompt")->is_object() || !member("sampling")->is_object()) {
        fail("GENERATE prompt and sampling must be objects");
      }
      break;
    case FrameKind::ACK:
      identifier(member("operation"), "ACK.operation");
      break;
    case FrameKind::PROBE_RESULT:
      if (!member("devices")->is_array() || member("devices")->size() > 64) {
        fail("PROBE_RESULT.devices must be a bounded list");
      }
      break;
    case FrameKind::INSPECT_RESULT:
      if (!member("compatible")->is_bool() || !member("details")->is_object()) {
        fail("INSPECT_RESULT fields have invalid types");
      }
      break;
    case FrameKind::STATE: {
      const Json* state = member("state");
      const std::string_view text = state->is_string() ? state->as_string_view() : "";
      if (text != "loading" && text != "prefill" && text != "generating" && text != "cancelling") {
        fail("STATE contains an unexpected worker state");
      }
      break;
    }
    case FrameKind::USAGE: {
      bounded_integer(member("prompt_tokens"), "USAGE.prompt_tokens");
      bounded_integer(member("output_tokens"), "USAGE.output_tokens");
      const Json* digest = member("rendered_prompt_sha256");
      if (!digest->is_string() || !is_hex_of_length(digest->as_string_view(), 64)) {
        fail("USAGE.rendered_prompt_sha256 is invalid");
      }
      break;
    }
    case FrameKind::COMPLETE:
      identifier(member("stop_reason"), "COMPLETE.stop_reason");
      break;
    case FrameKind::ERROR:
      identifier(member("code"), "ERROR.code");
      break;
    // Reached by INITIALIZE, whose members were checked above, and by kinds without keys, for
    // which only an empty object gets this far.
    default:
      break;
  }
  return payload;
}

// ---- The reader of control JSON -------------------------------------------------------------

// RFC 8259 with the protocol's own rules: integers of any length kept exact, NaN and the
// infinities refused by name, a repeated key refused as soon as its object closes, an unpaired
// surrogate escape kept (as its three-byte generalised UTF-8 form, which the walk then refuses as
// invalid Unicode), and nesting bounded so that no input can exhaust the stack.
class ControlJsonReader {
 public:
  // Keeps a view, not a copy, so the text must stay alive while the reader is in use.
  explicit ControlJsonReader(std::string_view text) : text_(text) {}

  // Reads one value and requires that only white space surrounds it, so "{} {}" is an error.
  Json read_document() {
    skip_space();
    Json value = read_value(0);
    skip_space();
    if (at_ != text_.size()) syntax("unexpected text after the value");
    return value;
  }

 private:
  // Bounds the reader's own recursion, before the walk applies MAX_JSON_DEPTH to the finished
  // value. The outermost container is read at depth 0, so 64 nested containers pass and the 65th
  // is refused.
  static constexpr std::size_t READER_DEPTH = 64;

  // Grammar errors leave as std::invalid_argument, which decode_payload rewraps as invalid JSON.
  // Broken protocol rules go through fail instead and keep their own message.
  [[noreturn]] void syntax(const std::string& what) {
    throw std::invalid_argument(what + " at offset " + std::to_string(at_));
  }
  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  // Moves forward only on a match. At the end of the text substr gives an empty view, so no
  // separate bounds test is needed as long as at_ does not pass the end.
  bool take(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  Json read_value(std::size_t depth) {
    if (at_ >= text_.size()) syntax("unexpected end");
    const char c = text_[at_];
    if (c == '{' || c == '[') {
      if (depth >= READER_DEPTH) fail("control JSON exceeds maximum nesting depth");
      return c == '{' ? read_object(depth) : read_array(depth);
    }
    if (c == '"') return Json(read_string());
    if (take("true")) return Json(true);
    if (take("false")) return Json(false);
    if (take("null")) return Json(nullptr);
    if (take("NaN")) fail("control JSON contains unsupported constant NaN");
    if (take("Infinity")) fail("control JSON contains unsupported constant Infinity");
    // Has to come before the number branch, which would take the minus sign and report a plain
    // syntax error instead of the unsupported constant.
    if (take("-Infinity")) fail("control JSON contains unsupported constant -Infinity");
    if (c == '-' || (c >= '0' && c <= '9')) return read_number();
    syntax("unexpected character");
  }

  Json read_object(std::size_t depth) {
    ++at_;
    JsonObject object;
    skip_space();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return Json(std::move(object));
    }
    // Members are gathered first and entered into the object after its closing brace. A syntax
    // error later in the same object is therefore reported ahead of a duplicate key, and
    // {"a":1,"a":2} is refused instead of keeping one of the two values.
    std::vector<std::pair<std::string, Json>> members;
    for (;;) {
      skip_space();
      if (at_ >= text_.size() || text_[at_] != '"') syntax("expected a key");
      std::string key = read_string();
      skip_space();
      if (!take(":")) syntax("expected ':'");
      skip_space();
      Json value = read_value(depth + 1);
      members.emplace_back(std::move(key), std::move(value));
      skip_space();
      // After a comma the loop demands another key, so a trailing comma as in {"a":1,} is an
      // error.
      if (take(",")) continue;
      if (take("}")) break;
      syntax("expected ',' or '}'");
    }
    for (auto& [key, value] : members) {
      if (object.contains(key)) fail("control JSON contains duplicate key " + base::quoted(key));
      object.insert_or_assign(key, std::move(value));
    }
    return Json(std::move(object));
  }

  Json read_array(std::size_t depth) {
    ++at_;
    base::JsonArray array;
    skip_space();
    if (take("]")) return Json(std::move(array));
    for (;;) {
      skip_space();
      array.push_back(read_value(depth + 1));
      skip_space();
      if (take(",")) continue;
      if (take("]")) break;
      syntax("expected ',' or ']'");
    }
    return Json(std::move(array));
  }

  Json read_number() {
    const std::size_t start = at_;
    if (text_[at_] == '-') ++at_;
    if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') syntax("bad number");
    // A leading zero ends the integer part. For "01" this reads 0 and leaves the 1 behind, which
    // the caller then refuses as unexpected text.
    if (text_[at_] == '0') {
      ++at_;
    } else {
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    }
    bool fractional = false;
    if (at_ < text_.size() && text_[at_] == '.') {
      fractional = true;
      ++at_;
      const std::size_t digits = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      if (at_ == digits) syntax("bad fraction");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      fractional = true;
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      const std::size_t digits = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      if (at_ == digits) syntax("bad exponent");
    }
    const std::string literal(text_.substr(start, at_ - start));
    // A fraction or an exponent makes a float even when the value is whole: 1e3 and 1.0 do not
    // pass the integer checks made later.
    if (!fractional) return Json::integer_from_text(literal);
    // A literal too large for a double, such as 1e999, becomes infinity here and is refused by the
    // walk as non-finite. The copy in literal supplies the terminating NUL that strtod needs.
    return Json(std::strtod(literal.c_str(), nullptr));
  }

  // Reads four hex digits in either case and leaves at_ just after them; "00e9" gives 0xE9. The
  // length test up front covers all four reads.
  unsigned read_hex4() {
    if (at_ + 4 > text_.size()) syntax("short escape");
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        syntax("bad escape");
      }
    }
    return value;
  }

  std::string read_string() {
    // Steps over the opening quote; callers only come here when at_ stands on one.
    ++at_;
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) syntax("unterminated string");
      // The unsigned cast matters for the test against 0x20: where char is signed, bytes of
      // multi-byte UTF-8 characters would be negative and be taken for control characters.
      const unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return out;
      }
      if (c < 0x20) syntax("control character in string");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++at_;
        continue;
      }
      ++at_;
      if (at_ >= text_.size()) syntax("unterminated escape");
      const char e = text_[at_++];
      switch (e) {
        case 'u': {
          const unsigned unit = read_hex4();
          if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
            const std::size_t back = at_;
            at_ += 2;
            const unsigned low = read_hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              base::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
              break;
            }
            // The second escape is not a low surrogate, so the position goes back and the next
            // round of the loop reads that escape by itself.
            at_ = back;
          }
          base::append_wtf8(out, unit);  // a lone surrogate kept
          break;
        }
        default:
          // A zero result means the letter is no known short escape. The break leaves only the
          // switch, so the string loop goes on.
          if (const char plain = base::json_short_escape(e)) {
            out += plain;
            break;
          }
          syntax("bad escape");
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Writes the lowest byte first whatever the host's byte order: 300 becomes 0x2C 0x01. The wider
// variants work alike, and get_le reverses them.
void put_u16(std::string& out, std::uint16_t value) {
  for (int i = 0; i < 2; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}
void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}
std::uint64_t get_le(const std::uint8_t* bytes, int width) {
  std::uint64_t value = 0;
  // Starts at the last byte, the most significant one: 0x2C 0x01 gives (1 << 8) | 0x2C = 300. The
  // caller guarantees that width bytes are readable and at most 8 are asked for.
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// Exactly `size` bytes; nullopt at a clean end before the first byte when that is allowed.
std::optional<std::string> read_exact(ByteReader& reader, std::size_t size, bool allow_clean_eof) {
  std::string out(size, '\0');
  std::size_t have = 0;
  // A pipe may deliver less than was asked for, so pieces are added up: 20 bytes and then 12
  // complete a 32-byte request.
  while (have < size) {
    std::size_t got = 0;
    try {
      got = reader.read(
          std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()) + have, size - have));
    } catch (const std::system_error&) {
      fail("worker frame read failed", std::current_exception());
    }
    if (got == 0) {
      // End of input counts as clean only before the first byte; a frame cut off in the middle is
      // an error even when a clean end is allowed.
      if (allow_clean_eof && have == 0) return std::nullopt;
      fail("worker frame ended before its declared length");
    }
    have += got;
  }
  return out;
}

}  // namespace

std::optional<std::string_view> kind_name(std::uint16_t number) noexcept {
  const KindEntry* entry = entry_of(number);
  if (entry == nullptr) return std::nullopt;
  return entry->name;
}

std::size_t FdReader::read(std::span<std::uint8_t> out) {
  // The worker's output pipe carries frames, not stored data: base's pipe read, retried on EINTR.
  for (;;) {
    // An empty optional means try again. A count of 0 is still a value, so it ends the loop and
    // reaches read_exact as end of input.
    if (const std::optional<std::size_t> got = base::process::read_pipe(fd_, out, "worker read")) {
      return *got;
    }
  }
}

std::size_t FdWriter::write(base::ByteView data) {
  // A worker that went away shows as EPIPE, never as a SIGPIPE that would end the service.
  base::process::write_to_pipe(fd_, data);
  // Reports the whole size once write_to_pipe has returned, so write_frame finishes after one pass
  // with this writer.
  return data.size();
}

std::string encode_payload(FrameKind kind, const Json& payload) {
  const KindEntry* entry = entry_of(static_cast<std::uint16_t>(kind));
  if (entry == nullptr) fail("frame kind is unknown");
  if (kind == FrameKind::TOKEN_DELTA) {
    if (!payload.is_string() || payload.as_string_view().empty() ||
        payload.as_string_view().find('\0') != std::string_view::npos) {
      fail("TOKEN_DELTA must be non-empty text without NUL");
    }
    if (!base::is_valid_utf8(payload.as_string_view())) {
      fail("TOKEN_DELTA must contain valid Unicode");
    }
    if (payload.as_string_view().size() > MAX_TOKEN_DELTA_BYTES) {
      fail("TOKEN_DELTA exceeds the maximum length");
    }
    return std::string(payload.as_string_view());
  }
  // Validation comes before encoding, so a malformed payload is reported by its field name and is
  // never written out. The size limit can only be applied afterwards, to the encoded bytes.
  validate_control_payload(*entry, payload);
  std::string bytes;
  try {
    bytes = format::canonical_json(payload);
  } catch (const std::exception&) {
    fail("control payload cannot be encoded canonically", std::current_exception());
  }
  if (bytes.size() > MAX_CONTROL_PAYLOAD_BYTES) fail("control payload exceeds the maximum length");
  return bytes;
}

Json decode_payload(FrameKind kind, std::string_view bytes) {
  const KindEntry* entry = entry_of(static_cast<std::uint16_t>(kind));
  if (entry == nullptr) fail("worker frame kind is unknown");
  if (kind == FrameKind::TOKEN_DELTA) {
    if (bytes.empty() || bytes.size() > MAX_TOKEN_DELTA_BYTES) {
      fail("TOKEN_DELTA payload length is invalid");
    }
    if (!base::is_valid_utf8(bytes)) fail("TOKEN_DELTA is not valid UTF-8");
    if (bytes.find('\0') != std::string_view::npos) fail("TOKEN_DELTA must not contain NUL");
    return Json(bytes);
  }
  // Size and UTF-8 are checked on the raw bytes before parsing, so the reader never works on an
  // oversized text.
  if (bytes.size() > MAX_CONTROL_PAYLOAD_BYTES) fail("control payload exceeds the maximum length");
  if (!base::is_valid_utf8(bytes)) fail("control payload is not valid UTF-8");
  Json value;
  try {
    value = ControlJsonReader(bytes).read_document();
  } catch (const InferenceProtocolError&) {
    throw;
  } catch (const std::exception&) {
    fail("control payload is not valid JSON", std::current_exception());
  }
  validate_control_payload(*entry, value);
  return value;
}

std::string encode_frame(const Frame& frame) {
  if (!entry_of(static_cast<std::uint16_t>(frame.kind))) fail("frame kind is unknown");
  if (frame.flags != KNOWN_FLAGS) fail("frame contains unknown flags");
  // The payload is encoded before the header because the header carries its length. Its size has
  // already been limited there.
  const std::string payload = encode_payload(frame.kind, frame.payload);
  std::string out;
  out.reserve(HEADER_BYTES + payload.size());
  // The order and widths of these fields must match the offsets in read_frame: magic at 0, version
  // at 4, kind at 6, flags at 8, request id at 12, sequence at 20, length at 28, payload from 32.
  out += MAGIC;
  put_u16(out, PROTOCOL_VERSION);
  put_u16(out, static_cast<std::uint16_t>(frame.kind));
  put_u32(out, frame.flags);
  put_u64(out, frame.request_id);
  put_u64(out, frame.sequence);
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out += payload;
  return out;
}

void write_frame(ByteWriter& writer, const Frame& frame) {
  const std::string encoded = encode_frame(frame);
  base::ByteView remaining(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size());
  try {
    while (!remaining.empty()) {
      const std::size_t written = writer.write(remaining);
      // A count of zero would make this loop run forever, and one above the remaining size would
      // put subspan out of range, so both are errors.
      if (written < 1 || written > remaining.size()) {
        fail("worker frame write made no forward progress");
      }
      remaining = remaining.subspan(written);
    }
    writer.flush();
  } catch (const std::system_error&) {
    fail("worker frame write failed", std::current_exception());
  }
}

// Gives nullopt only when the input ends exactly between two frames. Header fields are checked
// before the payload is read, so a bad frame is refused with its payload still in the stream and
// the reader cannot simply continue with the next frame.
std::optional<Frame> read_frame(ByteReader& reader) {
  const std::optional<std::string> header = read_exact(reader, HEADER_BYTES, true);
  if (!header) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(header->data());
  if (header->compare(0, 4, MAGIC) != 0) fail("worker frame magic is invalid");
  if (get_le(bytes + 4, 2) != PROTOCOL_VERSION) fail("worker protocol version is unsupported");
  const auto raw_kind = static_cast<std::uint16_t>(get_le(bytes + 6, 2));
  const KindEntry* entry = entry_of(raw_kind);
  if (entry == nullptr) fail("worker frame kind is unknown");
  const auto flags = static_cast<std::uint32_t>(get_le(bytes + 8, 4));
  if (flags != KNOWN_FLAGS) fail("worker frame contains unknown flags");
  const std::uint64_t request_id = get_le(bytes + 12, 8);
  const std::uint64_t sequence = get_le(bytes + 20, 8);
  const std::uint64_t length = get_le(bytes + 28, 4);
  const std::size_t maximum =
      entry->kind == FrameKind::TOKEN_DELTA ? MAX_TOKEN_DELTA_BYTES : MAX_CONTROL_PAYLOAD_BYTES;
  // Checked before read_exact allocates its buffer, so the declared length cannot force an
  // allocation beyond the limit for this kind.
  if (length > maximum) fail("worker frame declares an oversized payload");
  // With a clean end disallowed, read_exact either returns a value or throws, so the dereference
  // is valid. A zero length is refused by decode_payload in every case: even kinds without keys,
  // such as PING, must carry an empty JSON object.
  const std::string payload =
      length == 0 ? std::string() : *read_exact(reader, static_cast<std::size_t>(length), false);
  return Frame{entry->kind, request_id, sequence, decode_payload(entry->kind, payload), flags};
}

// Requires consecutive numbers across all requests, since request_id is not looked at. read_frame
// does not call this, so the receiver has to pass each frame here in order. A refused frame leaves
// the expected number unchanged.
void FrameSequenceValidator::accept(const Frame& frame) {
  if (frame.sequence != next_) {
    fail("unexpected frame sequence " + std::to_string(frame.sequence) + "; expected " +
         std::to_string(next_));
  }
  ++next_;
}

}  // namespace vellox::inference::protocol
