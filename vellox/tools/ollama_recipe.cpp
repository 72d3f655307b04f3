/*
 * Turns an Ollama show response into a JSON recipe, validates and hashes recipes, and builds a
 * create payload from one. recipe_from_show gathers texts, parameters and source facts;
 * validate_recipe runs first in both hash functions and in recipe_create_payload, so they can rely
 * on the fields it checks. Separately, the modelfile text is scanned for a local source path, a
 * blob digest, or adapter and projector directives. The scans and the parameter parser share
 * helpers: text_lines cuts lines, trim_text or first_word skips white space, and split_shell_words
 * separates arguments. No state is kept between calls.
 */
#include "vellox/tools/ollama_recipe.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <system_error>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::ollama_recipe {

namespace {

using errors::VelloxError;

// Shared by the structural checks in validate_recipe; the digest, size and canonical form checks
// there have messages of their own.
const char* const MALFORMED = "Ollama recipe is malformed";

// Length in bytes of the UTF-8 white space (or, with `boundaries_only`, line boundary) at `at`;
// 0 when none starts there.
std::size_t space_at(std::string_view text, std::size_t at, bool boundaries_only) {
  // This read is unchecked, so callers must keep `at` below text.size().
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) return 1;
  if (!boundaries_only && (c == ' ' || c == '\t' || c == 0x1f)) return 1;
  auto next = [&](std::size_t offset) {
    return at + offset < text.size() ? static_cast<unsigned char>(text[at + offset]) : 0;
  };
  // U+0085, U+2028 and U+2029 count as line boundaries as well as white space, so they are tested
  // before the boundaries_only exit below.
  if (c == 0xC2 && next(1) == 0x85) return 2;
  if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return 3;
  if (boundaries_only) return 0;
  if (c == 0xC2 && next(1) == 0xA0) return 2;
  if (c == 0xE1 && next(1) == 0x9A && next(2) == 0x80) return 3;                       // U+1680
  if (c == 0xE2 && next(1) == 0x80 && (next(2) <= 0x8A || next(2) == 0xAF)) return 3;  // U+2000..
  if (c == 0xE2 && next(1) == 0x81 && next(2) == 0x9F) return 3;                       // U+205F
  if (c == 0xE3 && next(1) == 0x80 && next(2) == 0x80) return 3;                       // U+3000
  return 0;
}

// Ollama's directive words and the parameter literals are ASCII; folding ASCII letters is their
// case folding.
std::string fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns a view into `line`, empty when the line is blank. It uses the wide white space set of
// space_at, whereas split_shell_words separates only on four ASCII characters.
std::string_view first_word(std::string_view line) {
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t width = space_at(line, start, false);
    if (width == 0) break;
    start += width;
  }
  std::size_t end = start;
  while (end < line.size() && space_at(line, end, false) == 0) ++end;
  return line.substr(start, end - start);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts once. Limits built on this are in characters, not bytes.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Upper-case hex is rejected, so a digest has just one accepted spelling.
bool is_lower_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Digits with single underscores between them.
bool digit_run(std::string_view text) {
  if (text.empty() || text.front() == '_' || text.back() == '_') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      // Reading i + 1 stays in range because a trailing underscore was refused above. "1_000"
      // passes, "1__0" does not.
      if (text[i + 1] == '_') return false;
    } else if (text[i] < '0' || text[i] > '9') {
      return false;
    }
  }
  return true;
}

std::string without_underscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// Yields an integer for an optionally signed digit run, else nullopt. The value is passed on as
// decimal text, so no fixed-width conversion happens here and long literals are not cut. "-0_07"
// becomes "-7".
std::optional<base::Json> integer_literal(std::string_view text) {
  std::string sign;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    if (text.front() == '-') sign = "-";
    text.remove_prefix(1);
  }
  if (!digit_run(text)) return std::nullopt;
  std::string digits = without_underscores(text);
  // Leading zeros are dropped to give one spelling per number; a run made only of zeros has no
  // nonzero digit and becomes "0".
  const std::size_t nonzero = digits.find_first_not_of('0');
  digits = nonzero == std::string::npos ? "0" : digits.substr(nonzero);
  // "-0" and "0" must give the same integer text.
  if (digits == "0") sign.clear();
  return base::Json::integer_from_text(sign + digits);
}

// The grammar is checked by hand before strtod sees the text, because strtod alone would also take
// forms such as hex floats and would silently stop at trailing junk.
std::optional<double> float_literal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::string word = fold(text);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // The sign is dropped here: "-nan" and "nan" give the same result.
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::string_view mantissa = text;
  std::string_view exponent;
  if (const std::size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = text.substr(0, e);
    exponent = text.substr(e + 1);
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-'))
      exponent.remove_prefix(1);
    // An exponent mark needs digits after it: "1e" and "1e+" are refused, "1e-3" passes.
    if (!digit_run(exponent)) return std::nullopt;
  }
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  // One side of the point may be empty, as in "1." or ".5", but not both, which rules out "." and
  // the empty string.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (!whole.empty() && !digit_run(whole)) return std::nullopt;
  if (!fraction.empty() && !digit_run(fraction)) return std::nullopt;
  // The sign was cut off above and is put back here. Underscores go because strtod would stop at
  // them: "-1_0.5" is converted as "-10.5".
  const std::string plain = (negative ? "-" : "") + without_underscores(text);
  return std::strtod(plain.c_str(), nullptr);
}

// Picks the narrowest type that fits: boolean, integer, float, then text. Integers go before
// floats because float_literal would also accept "42"; "42" stays an integer while "0.7" and "1e3"
// become doubles.
base::Json parameter_value(std::string_view text) {
  const std::string folded = fold(text);
  if (folded == "true") return true;
  if (folded == "false") return false;
  // Trimming applies to numbers only. A quoted " 5 " becomes 5, but " true" does not match the
  // boolean test and is kept as text, space included.
  const std::string_view core = trim_text(text);
  if (auto integer = integer_literal(core)) return *integer;
  if (auto number = float_literal(core)) return *number;
  return std::string(text);
}

// Accepts parameters either as a ready object, returned unchanged, or as text with one "name
// value" pair per line. An absent value or one of another type gives an empty object.
base::Json parse_parameters(const base::Json* value) {
  if (value != nullptr && value->is_object()) return *value;
  base::JsonObject parameters;
  if (value == nullptr || !value->is_string()) return parameters;
  for (std::string_view line : text_lines(value->as_string_view())) {
    // Here '#' is ordinary text, so a stop value may contain it. Lines with unbalanced quotes or
    // without a value are skipped rather than failing the recipe.
    const auto words = split_shell_words(trim_text(line), false, true);
    if (!words || words->size() < 2) continue;
    std::string joined;
    // Unquoted runs of blanks between value words collapse to one space; blanks inside quotes
    // survive because they belong to a single word.
    for (std::size_t i = 1; i < words->size(); ++i) joined += (i > 1 ? " " : "") + (*words)[i];
    base::Json parsed = parameter_value(joined);
    // A repeated name collects its values in order: one `stop a` line gives "a", a second line
    // `stop b` turns it into ["a", "b"], and later ones are appended.
    base::Json* existing = parameters.find((*words)[0]);
    if (existing == nullptr) {
      parameters.insert_or_assign((*words)[0], std::move(parsed));
    } else if (existing->is_array()) {  // values read from text are never arrays themselves
      existing->as_array().push_back(std::move(parsed));
    } else {
      *existing = base::Json(base::JsonArray{*existing, std::move(parsed)});
    }
  }
  return parameters;
}

// Absent and null both become JSON null, so the recipe can hold the key either way. The limit
// counts bytes, and a text exactly at the limit is accepted.
base::Json limited_text(const base::JsonObject& show, const char* key) {
  const base::Json* value = show.find(key);
  if (value == nullptr || value->is_null()) return base::Json();
  if (value->is_string() && value->as_string().size() <= MAX_RECIPE_TEXT_BYTES) return *value;
  throw VelloxError(std::string("Ollama ") + key + " is malformed or exceeds the safety limit");
}

// Returns the argument of the first FROM line that has one, with quotes removed and its words
// joined by single spaces. A FROM line that is bare or cannot be split is passed over and the
// search goes on, unlike in source_blob_digest_from_show.
std::optional<std::string> first_from_argument(std::string_view modelfile) {
  for (std::string_view raw : text_lines(modelfile)) {
    const std::string_view line = trim_text(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto words = split_shell_words(line, true, true);
    if (!words || words->size() < 2 || fold((*words)[0]) != "from") continue;
    std::string joined;
    for (std::size_t i = 1; i < words->size(); ++i) joined += (i > 1 ? " " : "") + (*words)[i];
    return joined;
  }
  return std::nullopt;
}

// An absent key counts as false, so callers can pass the result of find directly.
bool truthy(const base::Json* value) { return value != nullptr && base::json_truthy(*value); }

}  // namespace

// The returned views point into `text`, which must outlive them. Inner blank lines are kept but a
// final line break adds no empty line: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t width = space_at(text, at, true);
    if (width == 0) {
      ++at;
      continue;
    }
    // CR LF is a single boundary; taken separately, the pair would produce an extra empty line.
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') width = 2;
    lines.push_back(text.substr(start, at - start));
    at += width;
    start = at;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Returns a view into the argument, cut at both ends by the white space set of space_at.
std::string_view trim_text(std::string_view text) {
  for (;;) {
    const std::size_t width = text.empty() ? 0 : space_at(text, 0, false);
    if (width == 0) break;
    text.remove_prefix(width);
  }
  for (;;) {
    bool trimmed = false;
    // Going backwards, the width of the last character is unknown, so each length is tried and
    // accepted only if the space found fills it exactly. For a trailing U+3000 (E3 80 80), widths
    // 1 and 2 land on continuation bytes and fail, and width 3 matches.
    for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
      if (space_at(text, text.size() - width, false) == width) {
        text.remove_suffix(width);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return text;
}

// Splits a line into words in one of two quoting modes. With `posix`, quotes and escapes are
// resolved and adjacent pieces join, so a"b c"d is the one word ab cd. Without it, backslashes are
// plain characters and quotes are kept. Returns nullopt for an unclosed quote or, in posix mode, a
// trailing backslash; a blank line gives an empty list.
std::optional<std::vector<std::string>> split_shell_words(std::string_view line, bool comments,
                                                          bool posix) {
  auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word is in progress (possibly empty, from an empty quoted piece)
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (separator(c)) {
      if (in_word) words.push_back(std::move(word));
      // The string may just have been moved from, so it is cleared to a known state before reuse.
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    // A '#' ends the line even inside a word: "a#b" gives "a", pushed after the loop. Quoted and
    // escaped ones never reach this test in posix mode.
    if (comments && c == '#') break;
    if (posix) {
      if (c == '\\') {
        if (i + 1 >= line.size()) return std::nullopt;
        word.push_back(line[i + 1]);
        in_word = true;
        i += 2;
        continue;
      }
      if (c == '\'' || c == '"') {
        std::size_t j = i + 1;
        for (;;) {
          if (j >= line.size()) return std::nullopt;
          if (line[j] == c) break;
          // Inside double quotes a backslash escapes only a double quote or another backslash;
          // before other characters it stays in the word. Single quotes have no escapes.
          if (c == '"' && line[j] == '\\' && j + 1 < line.size() &&
              (line[j + 1] == '"' || line[j + 1] == '\\')) {
            word.push_back(line[j + 1]);
            j += 2;
            continue;
          }
          word.push_back(line[j]);
          ++j;
        }
        // Set even when nothing was between the quotes, so that "" still yields an empty word.
        in_word = true;
        i = j + 1;
        continue;
      }
      word.push_back(c);
      in_word = true;
      ++i;
      continue;
    }
    // Literal quotes: a word opening with a quote runs to the same quote, both kept.
    if (!in_word && (c == '\'' || c == '"')) {
      // The word ends at the closing quote even if text follows directly: "a"b gives two words,
      // "a" with its quotes and b. A quote met in mid-word is an ordinary character.
      const std::size_t close = line.find(c, i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      words.emplace_back(line.substr(i, close - i + 1));
      i = close + 1;
      continue;
    }
    word.push_back(c);
    in_word = true;
    ++i;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Builds a recipe from the show response plus facts the caller knows about the source file.
// Malformed input throws instead of being dropped, except for `details`, where a value that is not
// an object is treated as empty.
base::JsonObject recipe_from_show(std::string_view name, const base::JsonObject& show,
                                  std::string_view runtime_version, const SourceFacts& facts) {
  if (name.empty() || code_points(name) > 1024) throw VelloxError("Ollama model name is invalid");
  const base::Json* details_value = show.find("details");
  const base::JsonObject details = details_value != nullptr && details_value->is_object()
                                       ? details_value->as_object()
                                       : base::JsonObject();

  std::set<std::string> capabilities;
  if (const base::Json* listed = show.find("capabilities");
      listed != nullptr && !listed->is_null()) {
    if (!listed->is_array()) throw VelloxError("Ollama model capabilities are malformed");
    for (const base::Json& item : listed->as_array()) {
      if (!item.is_string() || code_points(item.as_string_view()) > 128) {
        throw VelloxError("Ollama model capabilities are malformed");
      }
      // The set removes duplicates and sorts, so the order in which capabilities are listed does
      // not affect the recipe or its hash.
      capabilities.insert(item.as_string());
    }
  }
  base::JsonArray messages;
  if (const base::Json* listed = show.find("messages"); listed != nullptr && !listed->is_null()) {
    if (!listed->is_array()) throw VelloxError("Ollama model messages are malformed");
    for (const base::Json& item : listed->as_array()) {
      if (!item.is_object()) throw VelloxError("Ollama model messages are malformed");
    }
    messages = listed->as_array();
  }

  base::JsonObject source;
  source.insert_or_assign("kind", "gguf");
  std::string filename;
  if (facts.filename && !facts.filename->empty()) {
    filename = *facts.filename;
  } else {
    // Without a known file name one is derived from the model name. Slashes are replaced because
    // validate_recipe accepts only a bare name: "team/model" becomes "team-model.gguf".
    filename = std::string(name);
    std::replace(filename.begin(), filename.end(), '/', '-');
    filename += ".gguf";
  }
  source.insert_or_assign("filename", filename);
  // Unknown digest and size are left out of the source object altogether; validate_recipe accepts
  // them absent or null.
  if (facts.sha256) {
    if (!is_lower_hex64(*facts.sha256)) throw VelloxError("Ollama source SHA-256 is malformed");
    source.insert_or_assign("sha256", *facts.sha256);
  }
  if (facts.bytes) {
    if (*facts.bytes < 0) throw VelloxError("Ollama source size is malformed");
    source.insert_or_assign("bytes", *facts.bytes);
  }
  base::Json template_text = limited_text(show, "template");
  base::Json system_text = limited_text(show, "system");
  base::Json license_text = limited_text(show, "license");
  base::Json parameters = parse_parameters(show.find("parameters"));

  base::JsonArray capability_list(capabilities.begin(), capabilities.end());
  base::JsonObject kept_details;
  for (const char* key :
       {"format", "family", "families", "parameter_size", "quantization_level", "parent_model"}) {
    const base::Json* value = details.find(key);
    // Only these six keys are copied, and null or object values are dropped, so other details in
    // the response do not alter the recipe hash.
    if (value != nullptr &&
        (value->is_string() || value->is_number() || value->is_bool() || value->is_array())) {
      kept_details.insert_or_assign(key, *value);
    }
  }
  base::JsonObject recipe;
  recipe.insert_or_assign("format", RECIPE_FORMAT);
  recipe.insert_or_assign("version", RECIPE_VERSION);
  recipe.insert_or_assign("runtime", "ollama");
  recipe.insert_or_assign("observed_name", name);
  recipe.insert_or_assign("observed_runtime_version", runtime_version);
  recipe.insert_or_assign("source", base::Json(std::move(source)));
  recipe.insert_or_assign("template", std::move(template_text));
  recipe.insert_or_assign("system", std::move(system_text));
  recipe.insert_or_assign("license", std::move(license_text));
  recipe.insert_or_assign("parameters", std::move(parameters));
  recipe.insert_or_assign("messages", base::Json(std::move(messages)));
  recipe.insert_or_assign("capabilities", base::Json(std::move(capability_list)));
  recipe.insert_or_assign("details", base::Json(std::move(kept_details)));
  return recipe;
}

// Throws VelloxError at the first rule broken and returns normally otherwise. Unknown extra keys
// are not rejected, but they do enter recipe_sha256.
void validate_recipe(const base::Json& recipe) {
  auto text_is = [&](const base::Json* value, std::string_view expected) {
    return value != nullptr && value->is_string() && value->as_string_view() == expected;
  };
  auto kind_is = [](const base::Json* value, auto test) {
    return value != nullptr && test(*value);
  };
  if (!recipe.is_object()) throw VelloxError(MALFORMED);
  // The version may be written as 1, 1.0 or true. Big integers are ruled out before the value is
  // read as a double.
  const base::Json* version = recipe.find("version");
  const bool version_one =
      version != nullptr &&
      ((version->is_bool() && version->as_bool()) ||
       (version->is_number() && !version->is_big_integer() && version->number_as_double() == 1.0));
  if (!text_is(recipe.find("format"), RECIPE_FORMAT) || !version_one ||
      !text_is(recipe.find("runtime"), "ollama") ||
      !kind_is(recipe.find("observed_name"), [](const base::Json& v) { return v.is_string(); }) ||
      !kind_is(recipe.find("observed_runtime_version"),
               [](const base::Json& v) { return v.is_string(); })) {
    throw VelloxError(MALFORMED);
  }
  const base::Json* source = recipe.find("source");
  if (source == nullptr || !source->is_object() || !text_is(source->find("kind"), "gguf")) {
    throw VelloxError(MALFORMED);
  }
  const base::Json* filename = source->find("filename");
  if (filename == nullptr || !filename->is_string()) throw VelloxError(MALFORMED);
  // The file name becomes a key of the create request's files: a bare, printable name only.
  const std::string_view name = filename->as_string_view();
  // Rejects empty names, "." and "..", both kinds of slash, control bytes and DEL. Bytes from 0x80
  // up pass, so UTF-8 names are allowed.
  const bool bare = !name.empty() && name != "." && name != ".." &&
                    std::none_of(name.begin(), name.end(), [](char c) {
                      const auto u = static_cast<unsigned char>(c);
                      return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
                    });
  if (!bare) throw VelloxError(MALFORMED);
  if (!kind_is(recipe.find("parameters"), [](const base::Json& v) { return v.is_object(); }) ||
      !kind_is(recipe.find("messages"), [](const base::Json& v) { return v.is_array(); }) ||
      !kind_is(recipe.find("capabilities"), [](const base::Json& v) { return v.is_array(); }) ||
      !kind_is(recipe.find("details"), [](const base::Json& v) { return v.is_object(); })) {
    throw VelloxError(MALFORMED);
  }
  if (const base::Json* digest = source->find("sha256"); digest != nullptr && !digest->is_null()) {
    if (!digest->is_string() || !is_lower_hex64(digest->as_string_view())) {
      throw VelloxError("Ollama recipe source digest is malformed");
    }
  }
  if (const base::Json* bytes = source->find("bytes"); bytes != nullptr && !bytes->is_null()) {
    // Big integers are judged by the sign in their text, others by value. The fallback of -1 makes
    // a failed conversion count as negative and so be refused.
    const bool valid =
        bytes->is_integer() && (bytes->is_big_integer() ? bytes->integer_text()[0] != '-'
                                                        : bytes->to_int64().value_or(-1) >= 0);
    if (!valid) throw VelloxError("Ollama recipe source size is malformed");
  }
  try {
    // The parsed result is discarded; the round trip only proves that the recipe can be written in
    // canonical form and read back, and other exceptions are turned into VelloxError.
    base::parse_json(format::canonical_json(recipe), base::JsonReadOptions::lenient());
  } catch (const std::exception&) {
    throw VelloxError("Ollama recipe is not canonicalizable");
  }
}

// Covers the whole recipe, including the observed name, runtime version and source, so the same
// model seen under two names gets two hashes.
std::string recipe_sha256(const base::Json& recipe) {
  validate_recipe(recipe);
  return format::sha256_bytes(format::canonical_json(recipe));
}

// Hashes only the five fields listed below. Recipes that differ just in name, runtime version,
// source, capabilities or details share this value.
std::string recipe_behavior_sha256(const base::Json& recipe) {
  validate_recipe(recipe);
  base::JsonObject behaviour;
  for (const char* key : {"template", "system", "license", "parameters", "messages"}) {
    const base::Json* value = recipe.find(key);
    // An absent key is hashed as null, so leaving out "system" and setting it to null give the
    // same digest.
    behaviour.insert_or_assign(key, value != nullptr ? *value : base::Json());
  }
  return format::sha256_bytes(format::canonical_json(base::Json(std::move(behaviour))));
}

// Finds the local file named by the modelfile's FROM line. Gives nullopt when there is no usable
// absolute path to a regular file, and throws only for an unknown home folder or an unexpected
// file system error.
std::optional<std::filesystem::path> source_path_from_show(const base::JsonObject& show) {
  const base::Json* modelfile = show.find("modelfile");
  if (modelfile == nullptr || !modelfile->is_string()) return std::nullopt;
  const auto argument = first_from_argument(modelfile->as_string_view());
  if (!argument || argument->empty()) return std::nullopt;
  // C path functions stop at a NUL byte, so such a name could refer to a different file than the
  // string shows.
  if (argument->find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path path(*argument);
  if (argument->starts_with("~")) {
    const auto expanded = base::expand_user(path);
    if (!expanded) throw VelloxError("Ollama model path names an unknown home folder");
    path = *expanded;
  }
  // A model reference such as `FROM llama3` ends here, as it is not an absolute path.
  if (!path.is_absolute()) return std::nullopt;
  try {
    const auto status = base::lstat_path(path);
    // Only the last path component is examined by lstat, so a link as the file itself is refused
    // while linked parent folders are still allowed.
    if (status && status->is_symlink()) return std::nullopt;
  } catch (const std::system_error& error) {
    // These two codes mean the path cannot be followed, which is left to the resolving step below;
    // other errors are passed to the caller.
    if (error.code().value() != ENOTDIR && error.code().value() != ELOOP) throw;
  }
  std::error_code failure;
  const std::filesystem::path resolved = base::real_path_strict(path, failure);
  if (failure || !std::filesystem::is_regular_file(resolved, failure)) return std::nullopt;
  // The path is returned as named, after home expansion; the resolved form serves only for the
  // check.
  return path;
}

// Reads the digest out of a FROM path whose last component is "sha256-" plus 64 lower-case hex
// digits, and returns just the hex. It works on text alone and never touches the file system.
std::optional<std::string> source_blob_digest_from_show(const base::JsonObject& show) {
  const base::Json* modelfile = show.find("modelfile");
  if (modelfile == nullptr || !modelfile->is_string()) return std::nullopt;
  for (std::string_view line : text_lines(modelfile->as_string_view())) {
    const std::string_view word = first_word(line);
    if (word.empty()) continue;
    if (fold(word) != "from") continue;
    // Posix mode is off so that backslashes in Windows paths survive; they are turned into slashes
    // further down.
    const auto words = split_shell_words(line, true, false);
    // More than one argument, such as an unquoted path with blanks, is not guessed at.
    if (!words || words->size() != 2) return std::nullopt;
    std::string value = (*words)[1];
    // The non-posix split keeps the quotes, so a matching pair is removed here. The size test
    // keeps a lone quote character from being taken for a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::replace(value.begin(), value.end(), '\\', '/');
    const std::string file =
        value.substr(value.rfind('/') == std::string::npos ? 0 : value.rfind('/') + 1);
    // 71 is the 7 characters of "sha256-" plus 64 hex digits.
    if (file.size() == 71 && file.starts_with("sha256-") &&
        is_lower_hex64(std::string_view(file).substr(7))) {
      return file.substr(7);
    }
    // The first FROM line decides; later ones are not consulted.
    return std::nullopt;
  }
  return std::nullopt;
}

// Reports which of the adapter and projector directives occur in the modelfile, in lower case,
// each once and in sorted order. Commented lines do not count, and an absent modelfile gives an
// empty list.
std::vector<std::string> unsupported_recipe_directives(const base::JsonObject& show) {
  const base::Json* modelfile = show.find("modelfile");
  if (modelfile == nullptr || !modelfile->is_string()) return {};
  std::set<std::string> found;
  for (std::string_view raw : text_lines(modelfile->as_string_view())) {
    const std::string_view line = trim_text(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::string word = fold(first_word(line));
    if (word == "adapter" || word == "projector") found.insert(word);
  }
  return {found.begin(), found.end()};
}

// Builds the create request body, mapping the recipe's file name to a blob given as "sha256:" plus
// 64 lower-case hex digits. Note the colon: source_blob_digest_from_show returns bare hex, which
// would be refused here without the prefix.
base::JsonObject recipe_create_payload(const base::Json& recipe, std::string_view blob_digest) {
  validate_recipe(recipe);
  if (!blob_digest.starts_with("sha256:") || !is_lower_hex64(blob_digest.substr(7))) {
    throw VelloxError("Ollama hydration blob digest is malformed");
  }
  base::JsonObject payload;
  // The chained at() calls and the string read rely on validate_recipe having confirmed the source
  // object and its file name.
  payload.insert_or_assign(
      "files", base::JsonObject{{std::string(recipe.at("source").at("filename").as_string_view()),
                                 base::Json(blob_digest)}});
  for (const char* key : {"template", "system", "license", "parameters", "messages"}) {
    const base::Json* value = recipe.find(key);
    // Absent and falsy values are left out of the payload rather than sent, so the null a recipe
    // stores for a missing template is not passed on.
    if (truthy(value)) payload.insert_or_assign(key, *value);
  }
  return payload;
}

}  // namespace vellox::ollama_recipe
