// The compact writer and the shortest form of a float.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/json_internal.hpp"
#include "base/text.hpp"

namespace base {

namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out.push_back(HEX_DIGITS[(unit >> 12) & 0xF]);
  out.push_back(HEX_DIGITS[(unit >> 8) & 0xF]);
  out.push_back(HEX_DIGITS[(unit >> 4) & 0xF]);
  out.push_back(HEX_DIGITS[unit & 0xF]);
}

void write_string(std::string& out, std::string_view text, bool ascii_only) {
  // A text that is not UTF-8 would make a document that no strict reader takes back.
  if (utf8_error_offset(text) != text.size()) {
    throw std::invalid_argument("JSON text to write is not valid UTF-8");
  }
  out.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool plain = c >= 0x20 && c != '"' && c != '\\' && (c < 0x7F || !ascii_only);
    if (plain) {
      ++i;
      continue;
    }
    out.append(text.substr(run, i - run));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_u_escape(out, c);
        } else {
          // Non-ASCII in ascii_only mode; the text is known to be well-formed.
          std::uint32_t cp;
          std::size_t length;
          if (c < 0xE0) {
            cp = c & 0x1F;
            length = 2;
          } else if (c < 0xF0) {
            cp = c & 0x0F;
            length = 3;
          } else {
            cp = c & 0x07;
            length = 4;
          }
          for (std::size_t k = 1; k < length; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
          }
          if (cp >= 0x10000) {
            cp -= 0x10000;
            append_u_escape(out, 0xD800 + (cp >> 10));
            append_u_escape(out, 0xDC00 + (cp & 0x3FF));
          } else {
            append_u_escape(out, cp);
          }
          i += length;
          run = i;
          continue;
        }
    }
    ++i;
    run = i;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void write_scalar(std::string& out, const Json& value, bool ascii_only) {
  switch (value.kind()) {
    case JsonKind::Null:
      out += "null";
      break;
    case JsonKind::Bool:
      out += value.as_bool() ? "true" : "false";
      break;
    case JsonKind::Integer:
      if (const auto small = value.to_int64()) {
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, *small);
        out.append(buffer, result.ptr);
      } else {
        out += value.integer_text();
      }
      break;
    case JsonKind::Float:
      out += format_float(value.as_float());
      break;
    case JsonKind::String:
      write_string(out, JsonInternals::text(value), ascii_only);
      break;
    default:
      break;
  }
}

}  // namespace

std::string write_json(const Json& value, const JsonWriteOptions& options) {
  struct Frame {
    const Json* container;
    std::size_t next;
    std::vector<const JsonMember*> sorted;  // member order when keys are sorted
  };
  std::string out;
  std::vector<Frame> stack;

  // Writes a scalar, an empty container, or opens a container onto the stack.
  const auto start = [&](const Json& node) {
    if (!is_json_container(node)) {
      write_scalar(out, node, options.ascii_only);
      return;
    }
    const bool object = node.is_object();
    if (node.size() == 0) {
      out += object ? "{}" : "[]";
      return;
    }
    out.push_back(object ? '{' : '[');
    Frame frame{&node, 0, {}};
    if (object && options.sort_keys) {
      const auto& members = node.as_object().members();
      frame.sorted.reserve(members.size());
      for (const JsonMember& member : members) frame.sorted.push_back(&member);
      std::sort(frame.sorted.begin(), frame.sorted.end(),
                [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
    }
    stack.push_back(std::move(frame));
  };

  // Pretty output starts each member or element, and each closing bracket, on a line of its own.
  const auto new_line = [&](std::size_t depth) {
    if (options.indent == 0) return;
    out.push_back('\n');
    out.append(depth * options.indent, ' ');
  };

  start(value);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const Json& container = *frame.container;
    if (frame.next == container.size()) {
      stack.pop_back();
      new_line(stack.size());
      out.push_back(container.is_object() ? '}' : ']');
      continue;
    }
    if (frame.next > 0) out += options.indent != 0 ? "," : options.spaced ? ", " : ",";
    new_line(stack.size());
    const std::size_t i = frame.next++;
    if (container.is_array()) {
      start(container.as_array()[i]);
    } else {
      const JsonMember& member =
          frame.sorted.empty() ? container.as_object().members()[i] : *frame.sorted[i];
      write_string(out, member.key, options.ascii_only);
      out += options.indent != 0 || options.spaced ? ": " : ":";
      start(member.value);  // may grow the stack; `frame` is not used after this
    }
  }
  return out;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";

  // The shortest round-trip digits and the decimal exponent, from the scientific form.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = scientific.find('e');
  const bool negative = scientific[0] == '-';
  std::string digits;
  for (char c : scientific.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  const std::size_t skip = exponent_text[0] == '+' ? 1 : 0;
  std::from_chars(exponent_text.data() + skip, exponent_text.data() + exponent_text.size(),
                  exponent);

  std::string out = negative ? "-" : "";
  const int count = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      if (count > exponent + 1) {
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(exponent + 1));
      } else {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
        out += ".0";
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out.push_back('0');
  out += std::to_string(magnitude);
  return out;
}

}  // namespace base
