#include "vellox/console/imports.hpp"

#include <cstdlib>
#include <limits>

#include "base/text.hpp"

namespace vellox::console::imports {
namespace {

bool repository_part(std::string_view part) {
  if (part.empty() || part.size() > 96) return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(part.front())) return false;
  for (const char c : part.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Python's notion of white space for str.strip(): ASCII controls 0x09-0x0D and 0x1C-0x1F, the
// space separators, U+0085, U+2028 and U+2029.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one code point of valid UTF-8 at `i`, advancing it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + length > text.size()) length = text.size() - i;
  char32_t c = length == 1 ? b : b & (0x3F >> (length - 1));
  for (std::size_t k = 1; k < length; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += length;
  return c;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    std::size_t next = begin;
    if (!is_space(next_code_point(text, next))) break;
    begin = next;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!is_space(next_code_point(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

std::string fold(std::string_view text) {
  try {
    return base::fold_for_comparison(text);
  } catch (const std::invalid_argument&) {
    return std::string(text);
  }
}

// Parses Python's int() text; nullopt when malformed. Magnitudes beyond 64 bits saturate.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t LIMIT =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  bool previous_digit = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      if (!previous_digit || i + 1 >= text.size() || text[i + 1] < '0' || text[i + 1] > '9') {
        return std::nullopt;
      }
      previous_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    previous_digit = true;
    if (value <= LIMIT) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > LIMIT) value = LIMIT + 1;  // saturated: clamped later
  }
  const std::int64_t magnitude =
      value > LIMIT ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(value);
  return negative ? -magnitude : magnitude;
}

constexpr const char* PARSE_WARNING =
    "adapter_config.json could not be parsed safely; the base must be confirmed manually.";
constexpr const char* BASE_WARNING =
    "adapter_config.json does not declare a usable base_model_name_or_path.";

}  // namespace

bool is_repository_id(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  return repository_part(text.substr(0, slash)) && repository_part(text.substr(slash + 1));
}

std::int64_t bounded_env_int(const char* name, std::int64_t fallback, std::int64_t minimum,
                             std::int64_t maximum) {
  const char* raw = std::getenv(name);
  std::int64_t value = fallback;
  if (raw != nullptr) value = parse_integer(raw).value_or(fallback);
  return std::max(minimum, std::min(value, maximum));
}

LocalImportLimits local_import_limits() {
  return {
      .max_files = bounded_env_int("VELLOX_MAX_IMPORT_FILES", 200000, 1, 1000000),
      .max_directories = bounded_env_int("VELLOX_MAX_IMPORT_DIRECTORIES", 100000, 1, 1000000),
      .max_logical_bytes =
          bounded_env_int("VELLOX_MAX_IMPORT_BYTES", 2199023255552, 1048576, 17592186044416),
      .max_single_file_bytes =
          bounded_env_int("VELLOX_MAX_IMPORT_FILE_BYTES", 2199023255552, 1048576, 17592186044416),
      .free_space_reserve_bytes =
          bounded_env_int("VELLOX_FREE_SPACE_RESERVE_BYTES", 2147483648, 67108864, 1099511627776),
  };
}

AdapterConfig parse_adapter_config(base::ByteView payload, const std::string& config_file) {
  base::JsonObject relationship{{"type", base::Json("adapter_of")},
                                {"declared_base", base::Json()},
                                {"status", base::Json("metadata_unavailable")},
                                {"config_file", base::Json(config_file)}};
  AdapterConfig out;
  base::Json document;
  try {
    document = base::parse_json(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
        {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::Reject,
         .allow_nonfinite = true,
         .max_bytes = std::max<std::size_t>(payload.size(), 1)});
  } catch (const base::JsonParseError& e) {
    if (e.reason() == base::JsonParseError::Reason::TooDeep) throw;
    out.warnings.emplace_back(PARSE_WARNING);
    out.relationship = base::Json(std::move(relationship));
    return out;
  }
  if (!document.is_object()) {
    out.warnings.emplace_back(PARSE_WARNING);
    out.relationship = base::Json(std::move(relationship));
    return out;
  }
  const base::Json* declared = document.find("base_model_name_or_path");
  std::optional<std::string_view> usable;
  if (declared != nullptr && declared->is_string() &&
      declared->as_string().find('\0') == std::string::npos) {
    const std::string_view trimmed = trim(declared->as_string());
    const std::size_t length = code_points(trimmed);
    if (length >= 1 && length <= 4096) usable = trimmed;
  }
  if (usable) {
    relationship.insert_or_assign("declared_base", base::Json(std::string(*usable)));
    relationship.insert_or_assign("status", base::Json("resolved"));
  } else {
    relationship.insert_or_assign("status", base::Json("missing_declared_base"));
    out.warnings.emplace_back(BASE_WARNING);
  }
  const base::Json* peft = document.find("peft_type");
  if (peft != nullptr && peft->is_string()) {
    const std::size_t length = code_points(peft->as_string());
    if (length >= 1 && length <= 128) relationship.insert_or_assign("peft_type", *peft);
  }
  out.relationship = base::Json(std::move(relationship));
  return out;
}

bool declared_base_matches(const std::optional<std::string>& declared,
                           std::string_view candidate_name) {
  if (!declared || declared->empty()) return false;
  std::string_view trimmed = trim(*declared);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string normalized = fold(trimmed);
  const std::string candidate = fold(trim(candidate_name));
  if (normalized.empty() || candidate.empty()) return false;
  const std::size_t slash = normalized.rfind('/');
  const std::string_view last = slash == std::string::npos
                                    ? std::string_view(normalized)
                                    : std::string_view(normalized).substr(slash + 1);
  return candidate == normalized || candidate == last;
}

}  // namespace vellox::console::imports
