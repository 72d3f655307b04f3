/*
 * Finds resources in a bundle folder and reads two text formats from it, string tables and XML
 * property lists. Both parse functions drop a byte order mark, check the UTF-8 and hand the text
 * to a one-use reader, whose cursor `at_` moves forward over a view of the caller's text.
 * Malformed input leaves the readers through refuse() as std::invalid_argument. localized_string()
 * turns such errors into its fallback, while read_info_dictionary() lets them reach the caller.
 */
#include "platform/bundle.hpp"

#include <cctype>
#include <cstdint>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace platform::bundle {
namespace {

namespace fs = std::filesystem;

// Being [[noreturn]], it lets callers go straight on after a check, as read_resource() does when
// it dereferences the optional.
[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument(what); }

// Appends the UTF-8 form of a code point; lone surrogates and values beyond Unicode are refused.
void append_code_point(std::string& out, std::uint32_t code) {
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) refuse("invalid character code");
  base::append_utf8(out, static_cast<char32_t>(code));
}

// Six digits at most keep the value within 24 bits, so the sum cannot overflow; the Unicode range
// is left to append_code_point(). "20AC" goes 2, 32, 522, 8364, which is U+20AC.
std::uint32_t hex_value(std::string_view digits) {
  if (digits.empty() || digits.size() > 6) refuse("invalid character code");
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) refuse("invalid character code");
    // Letters are lowered first, so 'E' and 'e' both give 'e' - 'a' + 10 = 14.
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// A mark left in place would stop either reader at its first token, since it is neither white
// space nor the start of a word or tag.
std::string_view without_bom(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

std::string read_resource(const fs::path& path) {
  const std::optional<base::Bytes> bytes = base::read_file_bounded(path, MAX_RESOURCE_BYTES);
  if (!bytes) refuse("resource too large: " + path.string());
  return std::string(bytes->begin(), bytes->end());
}

// ---- String tables -----------------------------------------------------------------------------

class StringsReader {
 public:
  // The reader keeps a view, so the text must outlive it; the table it returns owns its strings.
  explicit StringsReader(std::string_view text) : text_(text) {}

  std::map<std::string, std::string> table() {
    std::map<std::string, std::string> entries;
    for (skip_space(); at_ < text_.size(); skip_space()) {
      std::string key = token();
      skip_space();
      // Stays the value when no '=' follows, which is how a lone `"key";` maps to itself.
      std::string value = key;
      if (peek() == '=') {
        ++at_;
        skip_space();
        value = token();
        skip_space();
      }
      // At the end of the text peek() gives '\0', so a last entry without its ';' is refused here
      // too.
      if (peek() != ';') refuse("string table: ';' expected");
      ++at_;
      // insert_or_assign() lets a repeated key replace the earlier value; emplace() would keep the
      // first.
      entries.insert_or_assign(std::move(key), std::move(value));
    }
    return entries;
  }

 private:
  // Returns '\0' past the end, which matches none of the characters the callers test for, so they
  // need no bounds check of their own.
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  void skip_space() {
    // Loops because a comment may be followed by more space or another comment. At the end of the
    // text substr() yields an empty view, which matches neither opener.
    for (;;) {
      while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
      if (text_.substr(at_, 2) == "//") {
        const std::size_t end = text_.find('\n', at_);
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else if (text_.substr(at_, 2) == "/*") {
        const std::size_t end = text_.find("*/", at_ + 2);
        if (end == std::string_view::npos) refuse("string table: unterminated comment");
        at_ = end + 2;
      } else {
        return;
      }
    }
  }

  // '/' belongs to words, so `a//b` is one word; a comment can start only where skip_space() runs,
  // between tokens.
  static bool word_character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.' ||
           c == ':' || c == '/' || c == '-';
  }

  // Reads one key or value at the cursor, a bare word or quoted text, and leaves the cursor just
  // behind it. An empty bare word is refused, as in `"a" = ;`, but "" is a valid quoted text.
  std::string token() {
    if (peek() != '"') {
      const std::size_t start = at_;
      while (at_ < text_.size() && word_character(text_[at_])) ++at_;
      if (at_ == start) refuse("string table: text expected");
      return std::string(text_.substr(start, at_ - start));
    }
    ++at_;
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) refuse("string table: unterminated text");
      const char c = text_[at_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ >= text_.size()) refuse("string table: unterminated text");
      const char e = text_[at_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        // Takes no further digits: \012 gives a NUL followed by "12".
        case '0':
          out.push_back('\0');
          break;
        case 'u':
        case 'U':
          if (at_ + 4 > text_.size()) refuse("string table: short escape");
          append_code_point(out, hex_value(text_.substr(at_, 4)));
          at_ += 4;
          break;
        default:
          refuse("string table: unknown escape");
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// ---- Property lists ----------------------------------------------------------------------------

class PlistReader {
 public:
  // Keeps a view as well, so the text must outlive the reader.
  explicit PlistReader(std::string_view text) : text_(text) {}

  // Walks the document in its fixed order: prolog, <plist>, one dictionary, </plist>, end of text.
  // skip_misc() has to run before each tag() here, because tag() accepts nothing but '<' at the
  // cursor.
  InfoDictionary dictionary() {
    skip_misc();
    if (starts("<!DOCTYPE")) {
      skip_past(">");
      skip_misc();
    }
    const Tag plist = tag();
    if (plist.name != "plist" || plist.closing || plist.empty) refuse("plist: <plist> expected");
    skip_misc();
    const Tag dict = tag();
    if (dict.name != "dict" || dict.closing) refuse("plist: a dictionary expected");
    InfoDictionary entries;
    // `<dict/>` has no closing tag to look for, so the loop is skipped and the result is empty.
    if (!dict.empty) {
      for (;;) {
        skip_misc();
        const Tag next = tag();
        if (next.closing && next.name == "dict") break;
        if (next.name != "key" || next.closing) refuse("plist: <key> expected");
        std::string key = next.empty ? std::string() : text_until_close("key");
        skip_misc();
        // std::move() is only a cast here, so the key is still whole while value() runs; if
        // value() throws, nothing is inserted.
        entries.insert_or_assign(std::move(key), value());
      }
    }
    skip_misc();
    const Tag end = tag();
    if (end.name != "plist" || !end.closing) refuse("plist: </plist> expected");
    skip_misc();
    if (at_ != text_.size()) refuse("plist: text after the end");
    return entries;
  }

 private:
  struct Tag {
    std::string name;
    bool closing = false;
    bool empty = false;
  };

  // Limits how many open elements skip_element() keeps on its stack.
  static constexpr std::size_t MAX_DEPTH = 256;

  bool starts(std::string_view prefix) const { return text_.substr(at_, prefix.size()) == prefix; }

  void skip_past(std::string_view end) {
    const std::size_t found = text_.find(end, at_);
    if (found == std::string_view::npos) refuse("plist: unterminated markup");
    at_ = found + end.size();
  }

  // White space, comments and processing instructions.
  void skip_misc() {
    for (;;) {
      while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
      if (starts("<!--")) {
        skip_past("-->");
      } else if (starts("<?")) {
        skip_past("?>");
      } else {
        return;
      }
    }
  }

  // Reads one tag from '<' through '>' and reports its name and whether it closes or is empty.
  // Matching opening and closing tags is left to the callers.
  Tag tag() {
    if (!starts("<")) refuse("plist: an element expected");
    ++at_;
    Tag out;
    if (starts("/")) {
      out.closing = true;
      ++at_;
    }
    const std::size_t start = at_;
    while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])))) ++at_;
    out.name = std::string(text_.substr(start, at_ - start));
    if (out.name.empty()) refuse("plist: an element name expected");
    // Attributes (the version of <plist>) are passed over.
    const std::size_t end = text_.find('>', at_);
    if (end == std::string_view::npos) refuse("plist: unterminated element");
    // In `<string/>` the name ends before '/', and the character before '>' is that '/', so the
    // element has no content and no closing tag follows.
    out.empty = end > at_ && text_[end - 1] == '/';
    if (out.closing && out.empty) refuse("plist: malformed element");
    at_ = end + 1;
    return out;
  }

  // Character data up to `</name>`, with the entities replaced.
  std::string text_until_close(std::string_view name) {
    std::string out;
    // Stops at the first '<', which must open the closing tag. A nested element, a comment or a
    // CDATA section inside the text is therefore refused by the checks below.
    while (at_ < text_.size() && text_[at_] != '<') {
      const char c = text_[at_++];
      if (c != '&') {
        out.push_back(c);
        continue;
      }
      const std::size_t end = text_.find(';', at_);
      // The limit stops a stray '&' from pairing with a ';' far away in the text; the longest
      // accepted form, such as "#x10FFFF", has 8 characters.
      if (end == std::string_view::npos || end - at_ > 10) refuse("plist: malformed entity");
      const std::string_view entity = text_.substr(at_, end - at_);
      at_ = end + 1;
      if (entity == "amp") {
        out.push_back('&');
      } else if (entity == "lt") {
        out.push_back('<');
      } else if (entity == "gt") {
        out.push_back('>');
      } else if (entity == "quot") {
        out.push_back('"');
      } else if (entity == "apos") {
        out.push_back('\'');
      } else if (entity.substr(0, 2) == "#x") {
        append_code_point(out, hex_value(entity.substr(2)));
      } else if (entity.substr(0, 1) == "#" && entity.size() > 1 && entity.size() <= 8 &&
                 entity.find_first_not_of("0123456789", 1) == std::string_view::npos) {
        // Seven digits at most give 9999999, so stoul() cannot overflow, and the digit check keeps
        // out the signs and spaces it would accept. "#66" gives 'B'.
        append_code_point(out,
                          static_cast<std::uint32_t>(std::stoul(std::string(entity.substr(1)))));
      } else {
        refuse("plist: unknown entity");
      }
    }
    const Tag close = tag();
    if (!close.closing || close.name != name)
      refuse("plist: </" + std::string(name) + "> expected");
    return out;
  }

  // Returns the text of a <string> and nothing for the other known types. Their content is still
  // walked, so that the cursor ends behind the element and bad nesting is noticed.
  std::optional<std::string> value() {
    const Tag open = tag();
    if (open.closing) refuse("plist: a value expected");
    if (open.name == "string") return open.empty ? std::string() : text_until_close("string");
    static constexpr std::string_view OTHER[] = {"integer", "real", "true",  "false",
                                                 "date",    "data", "array", "dict"};
    bool known = false;
    for (const std::string_view name : OTHER) known = known || open.name == name;
    if (!known) refuse("plist: unknown value <" + open.name + ">");
    if (!open.empty) skip_element(open.name);
    return std::nullopt;
  }

  // Passes over the rest of an element whose opening tag was read, nested elements included.
  void skip_element(const std::string& name) {
    // An explicit stack in place of recursion, so deep nesting cannot exhaust the call stack. It
    // starts with the element itself and the loop ends when that is closed.
    std::vector<std::string> open{name};
    while (!open.empty()) {
      const std::size_t next = text_.find('<', at_);
      if (next == std::string_view::npos) refuse("plist: unterminated element");
      at_ = next;
      // Tested before tag(), which would refuse the '!'. Skipping the comment whole also keeps
      // tags written inside it from being counted.
      if (starts("<!--")) {
        skip_past("-->");
        continue;
      }
      const Tag inner = tag();
      if (inner.closing) {
        // Closing tags must match the innermost open element: `<array><dict></array>` fails
        // because "dict" is on top.
        if (inner.name != open.back()) refuse("plist: mismatched </" + inner.name + ">");
        open.pop_back();
      } else if (!inner.empty) {
        if (open.size() >= MAX_DEPTH) refuse("plist: nested too deeply");
        open.push_back(inner.name);
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

// The error_code overload makes a failed lookup count as no folder instead of throwing.
std::optional<Bundle> Bundle::open(const fs::path& path) {
  std::error_code error;
  if (!fs::is_directory(path, error)) return std::nullopt;
  return Bundle(path);
}

// Built on the first call and shared from then on; the initialisation of a local static is
// thread-safe.
const Bundle& Bundle::main() {
  static const Bundle bundle(base::process::current_executable().parent_path());
  return bundle;
}

// Looks at the disk on each call, so the choice between the two layouts is not remembered.
fs::path Bundle::resources() const {
  std::error_code error;
  const fs::path contents = path_ / "Contents" / "Resources";
  return fs::is_directory(contents, error) ? contents : path_;
}

// A folder counts as a resource too: "de" and "lproj" find "de.lproj".
std::optional<fs::path> Bundle::path_for_resource(std::string_view name,
                                                  std::string_view type) const {
  const fs::path candidate = resources() / (std::string(name) + "." + std::string(type));
  std::error_code error;
  if (!fs::exists(candidate, error)) return std::nullopt;
  return candidate;
}

// Reads and parses the file again on each call, so a changed table is seen at once and frequent
// lookups pay for it.
std::string Bundle::localized_string(std::string_view key, std::string_view fallback,
                                     std::string_view table) const {
  const fs::path file = resources() / (std::string(table) + ".strings");
  try {
    std::error_code error;
    if (!fs::exists(file, error)) return std::string(fallback);
    const std::map<std::string, std::string> entries = parse_strings_table(read_resource(file));
    const auto found = entries.find(std::string(key));
    return found != entries.end() ? found->second : std::string(fallback);
  } catch (const std::exception&) {
    return std::string(fallback);  // a damaged table answers as a missing one
  }
}

std::map<std::string, std::string> parse_strings_table(std::string_view text) {
  text = without_bom(text);
  // Once this holds, the readers can scan byte by byte: their delimiters are ASCII and cannot
  // occur inside a multi-byte sequence.
  if (!base::is_valid_utf8(text)) refuse("string table: not UTF-8");
  return StringsReader(text).table();
}

InfoDictionary parse_info_plist(std::string_view text) {
  text = without_bom(text);
  if (!base::is_valid_utf8(text)) refuse("plist: not UTF-8");
  return PlistReader(text).dictionary();
}

InfoDictionary read_info_dictionary(const fs::path& bundle) {
  return parse_info_plist(read_resource(bundle / "Contents" / "Info.plist"));
}

}  // namespace platform::bundle
