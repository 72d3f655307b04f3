// ComfyUI's "extra_model_paths.yaml": the small line-oriented subset of YAML that the file uses,
// read strictly (anything else is refused by line) into one record per category folder.
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"

namespace vellox::diffusion_runtime {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::VelloxError;

namespace {

using Text = std::u32string;

// Turns a path configuration into one record per configured folder, holding its category, its
// resolved path and the file it came from. The file is checked and read within a size bound,
// decoded to code points and split into lines. One pass then gathers sections, keys and values,
// keeping the order in which they first appear. Paths are resolved only after that pass, so a
// section's base applies wherever it stands in the section, and an error on any line yields no
// records at all.
std::string encode(const Text& text) {
  std::string out;
  for (const char32_t c : text) base::append_utf8(out, c);
  return out;
}

Text left_trimmed(const Text& text) {
  std::size_t at = 0;
  while (at < text.size() && base::is_unicode_space(text[at])) ++at;
  return text.substr(at);
}
Text right_trimmed(const Text& text) {
  std::size_t end = text.size();
  while (end > 0 && base::is_unicode_space(text[end - 1])) --end;
  return text.substr(0, end);
}
Text trimmed(const Text& text) { return right_trimmed(left_trimmed(text)); }

// This is the wide set of line ends that Python's str.splitlines uses, not just "\n". It decides
// the line numbers in the error messages.
bool is_line_boundary(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x1C || c == 0x1D ||
         c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Blank lines are kept so that index plus one remains the line number. A last line without a line
// end counts, but a final line end does not start another line: "a\nb\n" gives two.
std::vector<Text> split_lines(const Text& text) {
  std::vector<Text> lines;
  Text line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (!is_line_boundary(c)) {
      line += c;
      continue;
    }
    // Steps over the "\n" of a "\r\n" pair, which would otherwise count as an extra blank line and
    // shift every later number.
    if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
    lines.push_back(std::move(line));
    line.clear();
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

[[noreturn]] void unsupported(std::size_t number) {
  throw VelloxError("unsupported ComfyUI path configuration on line " + std::to_string(number));
}

using Section = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Finds the key or appends it with no values, so a section keeps first-seen order and holds a key
// once. The reference is good only until another key is appended to the same section.
std::vector<std::string>& key_list(Section& section, const std::string& key) {
  for (auto& [name, values] : section) {
    if (name == key) return values;
  }
  section.emplace_back(key, std::vector<std::string>{});
  return section.back().second;
}

fs::path expanded(const std::string& text) {
  return base::expand_user(fs::path(text)).value_or(fs::path(text));
}

fs::path resolved(const fs::path& path) { return base::real_path(fs::absolute(path)); }

}  // namespace

// No escapes are processed. The length check keeps a lone quote character from being taken as both
// ends of a pair, while two quotes with nothing between them give an empty string.
std::string yaml_scalar(std::string_view value) {
  const std::string_view text = base::strip_unicode_space(value);
  if (text.size() >= 2 && text.front() == text.back() &&
      (text.front() == '\'' || text.front() == '"')) {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

JsonArray parse_extra_model_paths(const fs::path& given) {
  const fs::path file = base::expand_user(given).value_or(given);
  const std::optional<base::FileStatus> status = base::lstat_path(file);
  if (!status.has_value()) return {};
  // A link whose target is gone counts as no file. Other links fall through to the next check,
  // which refuses them.
  if (status->is_symlink()) {
    std::error_code error;
    if (base::real_path_strict(file, error).empty() && error.value() == ENOENT) return {};
  }
  if (status->is_symlink() || !status->is_regular() || status->size > MAX_CONFIG_BYTES) {
    throw VelloxError("ComfyUI extra_model_paths.yaml is unsafe");
  }
  std::optional<std::vector<char32_t>> decoded;
  try {
    // The bound is applied again while reading because the file can grow after its size was
    // checked above.
    const std::optional<base::Bytes> bytes = base::read_file_bounded(file, MAX_CONFIG_BYTES);
    if (!bytes.has_value()) throw std::runtime_error("file grew past its bound");
    decoded = base::decode_utf8(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!decoded.has_value()) throw std::invalid_argument("file is not valid UTF-8");
  } catch (const std::exception&) {
    // The caller sees one stable message, with the actual cause nested inside it.
    std::throw_with_nested(VelloxError("ComfyUI extra_model_paths.yaml is unreadable"));
  }
  std::vector<std::pair<std::string, Section>> sections;
  // Points into `sections`, whose elements can move when a section is added. It is therefore set
  // anew on each section line, after any insertion.
  Section* current = nullptr;
  std::optional<std::string> block_key;
  std::size_t block_indent = 0;
  const std::vector<Text> lines = split_lines(Text(decoded->begin(), decoded->end()));
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::size_t number = index + 1;
    const Text& raw = lines[index];
    // This comes before comments are cut, so a tab is refused even inside a comment. Below,
    // indentation can then be counted in spaces alone.
    if (raw.find(U'\t') != Text::npos) {
      throw VelloxError("ComfyUI extra_model_paths.yaml uses a tab on line " +
                        std::to_string(number));
    }
    const Text content = right_trimmed(raw.substr(0, raw.find(U" #")));
    // Blank and comment lines are passed over without touching the block state, so they do not end
    // a block.
    if (content.empty() || left_trimmed(content).starts_with(U'#')) continue;
    std::size_t indent = 0;
    while (indent < content.size() && content[indent] == U' ') ++indent;
    const Text stripped = trimmed(content);
    if (indent == 0) {
      // A section line must have its only colon at the very end, so "a: b" without indentation is
      // refused.
      if (!stripped.ends_with(U':') || stripped.find(U':') != stripped.size() - 1) {
        unsupported(number);
      }
      const std::string name = encode(trimmed(stripped.substr(0, stripped.size() - 1)));
      if (name.empty()) throw VelloxError("ComfyUI path configuration has an empty section");
      current = nullptr;
      for (auto& [existing, section] : sections) {
        if (existing == name) current = &section;
      }
      if (current == nullptr) {
        sections.emplace_back(name, Section{});
        current = &sections.back().second;
      }
      block_key.reset();
      continue;
    }
    if (current == nullptr) throw VelloxError("ComfyUI path configuration has no section");
    // Inside a block a line indented deeper than its key is an item as a whole, even if it
    // contains a colon. A line at the key's own indentation ends the block and is read as a key.
    if (block_key.has_value() && indent > block_indent) {
      std::size_t dashes = 0;
      while (dashes < stripped.size() && stripped[dashes] == U'-') ++dashes;
      const std::string item = yaml_scalar(encode(trimmed(stripped.substr(dashes))));
      if (!item.empty()) key_list(*current, *block_key).push_back(item);
      continue;
    }
    block_key.reset();
    // The first colon separates key and value, so later colons stay in the value: "vae: a:b" gives
    // "a:b".
    const std::size_t colon = stripped.find(U':');
    if (colon == Text::npos) unsupported(number);
    const std::string key = encode(trimmed(stripped.substr(0, colon)));
    const std::string value = encode(trimmed(stripped.substr(colon + 1)));
    if (key.empty()) throw VelloxError("ComfyUI path configuration has an empty key");
    std::vector<std::string>& values = key_list(*current, key);
    // A repeated key replaces its earlier values but keeps its place in the section.
    values.clear();
    if (value == "|" || value == "|-" || value == ">" || value == ">-") {
      block_key = key;
      block_indent = indent;
    } else if (!value.empty()) {
      values.push_back(yaml_scalar(value));
    }
  }

  const fs::path directory = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  const std::string source = resolved(file).string();
  JsonArray records;
  for (const auto& [name, section] : sections) {
    fs::path base = directory;
    // The base is settled in a loop of its own, before any folder is built. A relative one counts
    // from the configuration file's folder, not from the working directory.
    for (const auto& [key, values] : section) {
      if (key == "base_path" && !values.empty() && !values.front().empty()) {
        base = expanded(values.front());
        if (base.is_relative()) base = directory / base;
      }
    }
    base = resolved(base);
    for (const auto& [key, values] : section) {
      const auto alias = std::find_if(CATEGORY_ALIASES.begin(), CATEGORY_ALIASES.end(),
                                      [&](const auto& entry) { return entry.first == key; });
      if (alias == CATEGORY_ALIASES.end()) continue;
      for (const std::string& value : values) {
        fs::path folder = expanded(value);
        // A quoted empty value stands for the base folder itself; other relative values are placed
        // below it, and absolute ones are used as they are.
        if (folder.is_relative()) folder = value.empty() ? base : base / folder;
        records.push_back(Json(JsonObject{{"category", Json(std::string(alias->second))},
                                          {"path", Json(resolved(folder).string())},
                                          {"source", Json(source)}}));
      }
    }
  }
  return records;
}

}  // namespace vellox::diffusion_runtime
