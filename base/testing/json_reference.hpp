// A plain, recursive JSON reader that keeps to parse_json's rules and reports, written for clarity
// rather than speed: tests and fuzz targets read the same text with both and require the same value
// or the same error.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

namespace base::testing {

class ReferenceJsonReader {
 public:
  ReferenceJsonReader(std::string_view text, const JsonReadOptions& options)
      : text_(text), options_(options) {}

  Json read() {
    if (text_.size() > options_.max_bytes) {
      throw JsonParseError(
          Reason::TooLarge, options_.max_bytes,
          "JSON text exceeds the limit of " + std::to_string(options_.max_bytes) + " bytes");
    }
    const std::size_t bad = utf8_error_offset(text_);
    if (bad != text_.size()) fail(Reason::InvalidUtf8, bad, "invalid UTF-8");
    Json result = value(0);
    space();
    if (pos_ != text_.size()) fail(Reason::Syntax, pos_, "unexpected data after the value");
    return result;
  }

 private:
  using Reason = JsonParseError::Reason;

  [[noreturn]] void fail(Reason reason, std::size_t offset, const std::string& what,
                         std::string key = {}) {
    throw JsonParseError(reason, offset, what + " at byte " + std::to_string(offset),
                         std::move(key));
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= text_.size(); }

  void space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  bool word(std::string_view w) {
    if (text_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  Json value(std::size_t depth) {
    space();
    if (at_end()) fail(Reason::Syntax, pos_, "expected a value");
    const char c = peek();
    if (c == '{' || c == '[') {
      if (depth >= options_.max_depth) {
        fail(Reason::TooDeep, pos_,
             "nesting deeper than " + std::to_string(options_.max_depth) + " levels");
      }
      ++pos_;
      return c == '{' ? object(depth + 1) : array(depth + 1);
    }
    if (c == '"') return Json(string());
    if (c == 't' && word("true")) return Json(true);
    if (c == 'f' && word("false")) return Json(false);
    if (c == 'n' && word("null")) return Json();
    if (options_.allow_nonfinite) {
      if (word("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
      if (word("Infinity")) return Json(std::numeric_limits<double>::infinity());
      if (word("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
    }
    if (c == '-' || digit(c)) return number();
    fail(Reason::Syntax, pos_, "expected a value");
  }

  Json array(std::size_t depth) {
    JsonArray elements;
    space();
    if (peek() == ']' && !at_end()) {
      ++pos_;
      return Json::array();
    }
    for (;;) {
      elements.push_back(value(depth));
      space();
      if (!at_end() && peek() == ',') {
        ++pos_;
        continue;
      }
      if (!at_end() && peek() == ']') {
        ++pos_;
        return Json(std::move(elements));
      }
      fail(Reason::Syntax, pos_, "expected ',' or ']'");
    }
  }

  Json object(std::size_t depth) {
    struct Member {
      std::string key;
      std::size_t offset;
      Json value;
    };
    std::vector<Member> members;
    space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return Json::object();
    }
    for (;;) {
      if (at_end() || peek() != '"') fail(Reason::Syntax, pos_, "expected a string key");
      const std::size_t offset = pos_;
      std::string key = string();
      space();
      if (at_end() || peek() != ':') fail(Reason::Syntax, pos_, "expected ':'");
      ++pos_;
      members.push_back({std::move(key), offset, value(depth)});
      space();
      if (!at_end() && peek() == ',') {
        ++pos_;
        space();
        continue;
      }
      if (!at_end() && peek() == '}') {
        ++pos_;
        break;
      }
      fail(Reason::Syntax, pos_, "expected ',' or '}'");
    }
    // Repeats are judged once the object is complete, the first repeated key in document order.
    JsonObject object;
    for (Member& member : members) {
      if (object.contains(member.key) &&
          options_.duplicate_keys == JsonReadOptions::DuplicateKeys::Reject) {
        fail(Reason::DuplicateKey, member.offset, "duplicate object key", member.key);
      }
      object.insert_or_assign(std::move(member.key), std::move(member.value));
    }
    return Json(std::move(object));
  }

  Json number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (at_end() || !digit(peek())) fail(Reason::Syntax, start, "invalid number");
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && digit(peek())) fail(Reason::Syntax, start, "invalid number: leading zero");
    }
    while (!at_end() && digit(peek())) ++pos_;
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end() || !digit(peek())) fail(Reason::Syntax, start, "invalid number");
      while (!at_end() && digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !digit(peek())) fail(Reason::Syntax, start, "invalid number");
      while (!at_end() && digit(peek())) ++pos_;
    }
    const std::string_view number = text_.substr(start, pos_ - start);
    if (!is_float) return Json::integer_from_text(number);
    double value = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec == std::errc()) return Json(value);
    // Out of range: as large as the largest double or larger is an infinity, else a zero. The
    // exponent of the leading digit tells which.
    const bool negative = number[0] == '-';
    const std::string digits_part = std::string(number.substr(negative ? 1 : 0));
    const std::size_t e = digits_part.find_first_of("eE");
    const std::string mantissa = digits_part.substr(0, e);
    long long exponent = 0;
    if (e != std::string::npos) {
      const std::string exponent_text = digits_part.substr(e + 1);
      const bool down = exponent_text[0] == '-';
      for (const char d : exponent_text) {
        if (digit(d)) exponent = std::min<long long>(exponent * 10 + (d - '0'), 1LL << 50);
      }
      if (down) exponent = -exponent;
    }
    const std::size_t point = mantissa.find('.');
    const std::string whole = mantissa.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : mantissa.substr(point + 1);
    long long lead = 0;
    const std::size_t nonzero = whole.find_first_not_of('0');
    if (nonzero != std::string::npos) {
      lead = static_cast<long long>(whole.size() - nonzero) - 1;
    } else {
      lead = -static_cast<long long>(fraction.find_first_not_of('0')) - 1;
    }
    value = lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return Json(negative ? -value : value);
  }

  std::uint32_t hex4(std::size_t escape) {
    if (text_.size() - pos_ < 4) fail(Reason::Syntax, escape, "invalid \\u escape");
    std::uint32_t unit = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[pos_++];
      unit *= 16;
      if (c >= '0' && c <= '9') {
        unit += static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit += static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit += static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        fail(Reason::Syntax, escape, "invalid \\u escape");
      }
    }
    return unit;
  }

  std::string string() {
    const std::size_t open = pos_++;
    std::string out;
    for (;;) {
      if (at_end()) fail(Reason::Syntax, open, "unterminated string");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail(Reason::Syntax, pos_, "unescaped control character in string");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      const std::size_t escape = pos_;
      if (pos_ + 1 >= text_.size()) fail(Reason::Syntax, open, "unterminated string");
      const char kind = text_[pos_ + 1];
      pos_ += 2;
      const std::string_view simple = "\"\\/bfnrt";
      const std::string_view meaning = "\"\\/\b\f\n\r\t";
      if (const std::size_t at = simple.find(kind); at != std::string_view::npos) {
        out.push_back(meaning[at]);
        continue;
      }
      if (kind != 'u') fail(Reason::Syntax, escape, "invalid escape in string");
      std::uint32_t unit = hex4(escape);
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        fail(Reason::LoneSurrogate, escape, "lone surrogate in \\u escape");
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (text_.substr(pos_, 2) != "\\u") {
          fail(Reason::LoneSurrogate, escape, "lone surrogate in \\u escape");
        }
        const std::size_t second = pos_;
        pos_ += 2;
        const std::uint32_t low = hex4(second);
        if (low < 0xDC00 || low > 0xDFFF) {
          fail(Reason::LoneSurrogate, escape, "lone surrogate in \\u escape");
        }
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      append_utf8(out, static_cast<char32_t>(unit));
    }
  }

  std::string_view text_;
  const JsonReadOptions& options_;
  std::size_t pos_ = 0;
};

inline Json reference_parse_json(std::string_view text, const JsonReadOptions& options = {}) {
  return ReferenceJsonReader(text, options).read();
}

// What a reading gave, as a text to compare: the value in the compact form (which keeps member
// order, number kinds and float bits apart) or every field of the error.
template <class Read>
std::string reading_outcome(Read&& read) {
  try {
    return "value " + write_json(read());
  } catch (const JsonParseError& error) {
    return "error " + std::to_string(static_cast<int>(error.reason())) + " at " +
           std::to_string(error.offset()) + ": " + error.what() + " key '" + error.duplicate_key() +
           "'";
  }
}

// The outcomes of parse_json and of the reference reader on `text`, in that order.
inline std::pair<std::string, std::string> both_readings(std::string_view text,
                                                         const JsonReadOptions& options) {
  return {reading_outcome([&] { return parse_json(text, options); }),
          reading_outcome([&] { return reference_parse_json(text, options); })};
}

}  // namespace base::testing
