// The JSONC reader of the OpenCode configuration: a tokenizer over the whole text, then a
// recursive-descent parser that keeps every value's offsets for minimal edits.
#include <cstdlib>
#include <set>
#include <string>

#include "base/json_escape.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/tools/opencode_integration/opencode_integration.hpp"

namespace vellox::opencode_integration {
namespace {

using errors::VelloxError;

// Turns configuration text into a plain value and an offset tree in three passes. tokenize_jsonc
// cuts the text into tokens carrying byte offsets, Parser consumes those tokens by recursive
// descent to build Nodes, and node_value copies the literals out of the finished tree. parse_jsonc
// runs the passes in that order and adds the demand for an object at the root. Faults found on the
// way are thrown through fail as VelloxError, so a caller gets either a complete result or none.
[[noreturn]] void fail(const char* message) { throw VelloxError(message); }

// The code point at `offset` of valid UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t offset) {
  const auto lead = static_cast<unsigned char>(text[offset]);
  if (lead < 0x80) return {lead, 1};
  // The lead byte alone decides the length, with no bounds or continuation check, so the text must
  // have passed the UTF-8 check in tokenize_jsonc first.
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // The mask keeps only the payload bits of the lead byte. For E3 80 80 the length is 3, the mask
  // is 0x3F >> 2 = 0x0F, the lead gives 3, and two shifts by six bits make U+3000.
  char32_t value = lead & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[offset + i]) & 0x3F);
  }
  return {value, length};
}

// Wider than JSON's own four white space characters. U+FEFF is not in the set, so a byte order
// mark at the start is refused as a lexical fault.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives nullopt when fewer than four characters remain or one of them is not a hex digit.
// decode_string passes the literal without its closing quotation mark, so an escape cut short by
// the end of the string fails here.
std::optional<char32_t> hex4(std::string_view literal, std::size_t at) {
  if (at + 4 > literal.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_value(literal[at + i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// Decodes a string literal, quotation marks included. Half of a surrogate pair on its own cannot be
// held in UTF-8 text and is kept as U+FFFD.
std::string decode_string(std::string_view literal) {
  std::string out;
  const std::size_t last = literal.size() - 1;  // the closing quotation mark
  for (std::size_t i = 1; i < last;) {
    const char c = literal[i];
    // The cast matters where char is signed: bytes of multi-byte characters would otherwise be
    // negative and count as control characters.
    if (static_cast<unsigned char>(c) < 0x20) fail("OpenCode configuration has an invalid string");
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    // Reading one past the backslash stays inside the literal, because the tokenizer skips escapes
    // in pairs and so never takes an escaped quotation mark for the closing one.
    const char e = literal[i + 1];
    i += 2;
    switch (e) {
      case 'u': {
        const auto unit = hex4(literal.substr(0, last), i);
        if (!unit) fail("OpenCode configuration has an invalid string");
        i += 4;
        char32_t code = *unit;
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < last && literal[i] == '\\' &&
            literal[i + 1] == 'u') {
          const auto low = hex4(literal.substr(0, last), i + 2);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
        base::append_utf8(out, code);
        break;
      }
      default:
        // A zero result stands for an unknown escape and leads to the failure below.
        if (const char plain = base::json_short_escape(e)) {
          out.push_back(plain);
          break;
        }
        fail("OpenCode configuration has an invalid string");
    }
  }
  return out;
}

// Length of the JSON number at the start of `rest` (0 when none): the longest prefix that is one.
std::size_t number_length(std::string_view rest) {
  std::size_t i = 0;
  if (i < rest.size() && rest[i] == '-') ++i;
  if (i >= rest.size() || !is_digit(rest[i])) return 0;
  // A leading zero ends the integer part, so 0123 becomes the scalars 0 and 123, and the parser
  // then refuses the second one.
  if (rest[i] == '0') {
    ++i;
  } else {
    while (i < rest.size() && is_digit(rest[i])) ++i;
  }
  // The point is taken only with a digit behind it. From "1." just the 1 is consumed, and the
  // point left over fails as the next token.
  if (i + 1 < rest.size() && rest[i] == '.' && is_digit(rest[i + 1])) {
    i += 2;
    while (i < rest.size() && is_digit(rest[i])) ++i;
  }
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    // A separate index probes the exponent, and i moves only once a digit is found, so "1e+"
    // yields length 1.
    std::size_t j = i + 1;
    if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
    if (j < rest.size() && is_digit(rest[j])) {
      while (j < rest.size() && is_digit(rest[j])) ++j;
      i = j;
    }
  }
  return i;
}

class Parser {
 public:
  // Construction tokenizes the complete text and can therefore throw before parse is called.
  explicit Parser(std::string_view source) : source_(source), tokens_(tokenize_jsonc(source)) {}

  Node parse() {
    Node root = value(0);
    if (index_ != tokens_.size()) fail("OpenCode configuration has trailing content");
    return root;
  }

 private:
  bool at(std::string_view kind) const {
    return index_ < tokens_.size() && tokens_[index_].kind == kind;
  }

  // Returns a reference into tokens_, which does not change after construction, so object() may
  // keep using a key while later tokens are taken. An empty kind accepts any token.
  const Token& take(std::string_view kind = {}) {
    if (index_ >= tokens_.size()) fail("OpenCode configuration ended unexpectedly");
    if (!kind.empty() && tokens_[index_].kind != kind) {
      fail("OpenCode configuration has an invalid structure");
    }
    return tokens_[index_++];
  }

  // `depth` is the number of containers already open around this value. Running out of tokens
  // reports "is empty" even in the middle of a document, as for {"a": with nothing after the
  // colon.
  Node value(std::size_t depth) {
    if (index_ >= tokens_.size()) fail("OpenCode configuration is empty");
    if (at("{")) return object(depth + 1);
    if (at("[")) return array(depth + 1);
    const Token& token = take();
    if (token.kind != "string" && token.kind != "scalar") {
      fail("OpenCode configuration has an invalid value");
    }
    Node node;
    node.kind = NodeKind::Scalar;
    node.start = token.start;
    node.end = token.end;
    node.value = token.value;
    return node;
  }

  // Called before a container takes its bracket or recurses, which bounds the recursion: the 256th
  // nested container is accepted and the 257th refused.
  static void check_depth(std::size_t depth) {
    if (depth > MAX_JSONC_DEPTH) fail("OpenCode configuration is nested too deeply");
  }

  Node object(std::size_t depth) {
    check_depth(depth);
    Node node;
    node.kind = NodeKind::Object;
    node.start = take("{").start;
    std::set<std::string, std::less<>> seen;
    if (at("}")) {
      node.end = take().end;
      return node;
    }
    for (;;) {
      const Token& key = take("string");
      const std::string& text = key.value.as_string();
      if (!seen.insert(text).second) fail("OpenCode configuration contains a duplicate key");
      const std::size_t key_start = key.start;
      take(":");
      Node member_value = value(depth);
      node.members.push_back(Member{text, key_start, std::move(member_value)});
      // Tested ahead of take(","), which would otherwise report the end of the text with its
      // general message.
      if (index_ >= tokens_.size()) fail("OpenCode configuration object is incomplete");
      if (at("}")) {
        node.end = take().end;
        return node;
      }
      take(",");
      // A closing brace is accepted here only after a member and its comma; {,} fails earlier,
      // where a string key is required.
      if (at("}")) {
        node.end = take().end;
        node.trailing_comma = true;
        return node;
      }
    }
  }

  Node array(std::size_t depth) {
    check_depth(depth);
    Node node;
    node.kind = NodeKind::Array;
    node.start = take("[").start;
    if (at("]")) {
      node.end = take().end;
      return node;
    }
    for (;;) {
      // A stray comma, as in [,] or [1,,2], arrives in value() and is refused there as an invalid
      // value.
      node.elements.push_back(value(depth));
      if (index_ >= tokens_.size()) fail("OpenCode configuration array is incomplete");
      if (at("]")) {
        node.end = take().end;
        return node;
      }
      take(",");
      if (at("]")) {
        node.end = take().end;
        node.trailing_comma = true;
        return node;
      }
    }
  }

  std::string_view source_;
  std::vector<Token> tokens_;
  std::size_t index_ = 0;
};

}  // namespace

const Member* Node::member(std::string_view key) const noexcept {
  // Object() refuses repeated keys, so in a parsed tree the first match is the only one.
  for (const Member& m : members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

std::vector<Token> tokenize_jsonc(std::string_view source) {
  // Offsets are only meaningful over well-formed text; the reader decodes before parsing, so this
  // guards direct callers.
  if (!base::is_valid_utf8(source)) fail("OpenCode configuration is not valid JSONC");
  std::vector<Token> tokens;
  std::size_t offset = 0;
  // Each round either fails or moves offset forward by at least one byte, so the loop ends.
  while (offset < source.size()) {
    const auto [c, length] = code_point_at(source, offset);
    if (is_white_space(c)) {
      offset += length;
      continue;
    }
    const std::string_view rest = source.substr(offset);
    if (rest.starts_with("//")) {
      const std::size_t line_feed = source.find('\n', offset + 2);
      offset = line_feed == std::string_view::npos ? source.size() : line_feed + 1;
      continue;
    }
    if (rest.starts_with("/*")) {
      const std::size_t close = source.find("*/", offset + 2);
      if (close == std::string_view::npos)
        fail("OpenCode configuration has an unterminated comment");
      offset = close + 2;
      continue;
    }
    if (c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',') {
      const std::string kind(1, static_cast<char>(c));
      tokens.push_back(Token{kind, offset, offset + 1, base::Json(kind)});
      ++offset;
      continue;
    }
    if (c == '"') {
      std::size_t i = offset + 1;
      bool closed = false;
      while (i < source.size()) {
        if (source[i] == '\\') {
          // Steps over the escaped character, whatever it is. With a backslash as the last byte, i
          // passes the end, the loop stops, and the string counts as unterminated.
          i += 2;
        } else if (source[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          ++i;
        }
      }
      if (!closed) fail("OpenCode configuration has an unterminated string");
      tokens.push_back(
          Token{"string", offset, i, base::Json(decode_string(source.substr(offset, i - offset)))});
      offset = i;
      continue;
    }
    const std::size_t number = number_length(rest);
    base::Json literal;
    std::size_t matched = 0;
    if (number > 0) {
      const std::string_view text = rest.substr(0, number);
      matched = number;
      // Text without a point or exponent goes through the integer path, which keeps all digits of
      // a number too long for a double.
      if (text.find_first_of(".eE") == std::string_view::npos) {
        literal = base::Json::integer_from_text(text);
      } else {
        // Out-of-range magnitudes become an infinity or zero, as strtod gives; the value is only
        // carried, never computed with.
        literal = base::Json(std::strtod(std::string(text).c_str(), nullptr));
      }
    } else if (rest.starts_with("true")) {
      // Only the prefix is compared. In truex the rest, x, is refused as the next token; in
      // truefalse the parser refuses the second scalar.
      literal = base::Json(true), matched = 4;
    } else if (rest.starts_with("false")) {
      literal = base::Json(false), matched = 5;
    } else if (rest.starts_with("null")) {
      matched = 4;
    } else {
      fail("OpenCode configuration is not valid JSONC");
    }
    tokens.push_back(Token{"scalar", offset, offset + matched, std::move(literal)});
    offset += matched;
  }
  return tokens;
}

base::Json node_value(const Node& node) {
  switch (node.kind) {
    case NodeKind::Scalar:
      return node.value;
    case NodeKind::Array: {
      base::JsonArray items;
      items.reserve(node.elements.size());
      for (const Node& element : node.elements) items.push_back(node_value(element));
      return base::Json(std::move(items));
    }
    case NodeKind::Object: {
      base::JsonObject members;
      members.reserve(node.members.size());
      // Parsed objects hold unique keys, so nothing is overwritten here and the members keep their
      // text order.
      for (const Member& m : node.members) members.insert_or_assign(m.key, node_value(m.value));
      return base::Json(std::move(members));
    }
  }
  return {};
}

ParsedJsonc parse_jsonc(std::string_view source) {
  Parser parser(source);
  Node root = parser.parse();
  if (root.kind != NodeKind::Object) fail("OpenCode configuration root must be an object");
  // Must run before root is moved into the result, since it reads the tree.
  base::Json value = node_value(root);
  return ParsedJsonc{std::move(value), std::move(root)};
}

}  // namespace vellox::opencode_integration
