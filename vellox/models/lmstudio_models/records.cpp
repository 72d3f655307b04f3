// The bundle records, their public document, the bounded JSON reader and the small helpers every
// other step of the discovery uses.
#include <algorithm>
#include <system_error>

#include "base/fs.hpp"
#include "base/json_file.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/models/lmstudio_models/internal.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace vellox::lmstudio_models {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::FormatError;

// Supplies what the discovery steps share: strict reading of JSON objects, digests over canonical
// JSON, reduced quantization settings, and model names without their quantization suffix. The
// suffix is matched by hand: normalized_model_name tries match_suffix at rising offsets,
// match_suffix tries an optional mlx part, and match_tail must then consume the text to its end.
// public_document reports quantization through normalized_quantization, while bundle_bits reads
// the raw settings of the record. The functions share no state, so they can be called in any
// order.
constexpr bool is_separator(char c) { return c == '-' || c == '_' || c == '.'; }

// One letter of the suffix pattern, case-insensitively; "i" also takes the dotless i, as the
// case-insensitive pattern of the name convention does.
std::size_t match_letter(std::string_view s, std::size_t at, char lower) {
  // The result is the number of bytes consumed, so 0 means no match. An offset at the end is
  // simply no match, which lets callers probe without a length check of their own.
  if (at >= s.size()) return 0;
  const char c = s[at];
  // Holds only for a lowercase ASCII `lower`, whose capital lies 32 below it: 'm' (109) also takes
  // 'M' (77).
  if (c == lower || c == lower - ('a' - 'A')) return 1;
  // Two bytes, because that is the length of the dotless i in UTF-8; a word containing it
  // therefore spans one byte more than its letter count.
  if (lower == 'i' && s.substr(at, 2) == "\xC4\xB1") return 2;
  return 0;
}

// Moves `at` past the word only when every letter matched, so a failed attempt leaves the caller's
// position intact for the next alternative.
bool match_word(std::string_view s, std::size_t& at, std::string_view word) {
  std::size_t p = at;
  for (const char letter : word) {
    const std::size_t step = match_letter(s, p, letter);
    if (step == 0) return false;
    p += step;
  }
  at = p;
  return true;
}

// "[-_.]q?(?:[1-9]|1[0-6])(?:[-_.]?bit)?" up to the end of `s`.
bool match_tail(std::string_view s, std::size_t at) {
  if (at >= s.size() || !is_separator(s[at])) return false;
  ++at;
  // The two passes stand for the optional q: first with it, then without.
  for (const bool with_q : {true, false}) {
    std::size_t p = at;
    if (with_q) {
      const std::size_t step = match_letter(s, p, 'q');
      if (step == 0) continue;
      p += step;
    }
    // Both readings of the number are kept, as a regular expression would backtrack. For "-16bit"
    // the reading "1" leaves "6bit" and fails, then "16" leaves "bit" and succeeds. For "-17bit"
    // there is only "1", so nothing matches.
    std::vector<std::size_t> after_number;
    if (p < s.size() && s[p] >= '1' && s[p] <= '9') after_number.push_back(p + 1);
    if (p + 1 < s.size() && s[p] == '1' && s[p + 1] >= '0' && s[p + 1] <= '6') {
      after_number.push_back(p + 2);
    }
    for (const std::size_t q : after_number) {
      // Besides accepting a bare number such as "-4", this keeps s[r] below within the text.
      if (q == s.size()) return true;
      for (const bool with_separator : {true, false}) {
        std::size_t r = q;
        if (with_separator) {
          if (!is_separator(s[r])) continue;
          ++r;
        }
        // The word must also end the text, which is why "-4bits" is no suffix.
        if (match_word(s, r, "bit") && r == s.size()) return true;
      }
    }
  }
  return false;
}

// Tries the longer form first. In "a-MLX-4bit" at offset 1 the mlx part ends at offset 5, and the
// tail "-4bit" completes the match there.
bool match_suffix(std::string_view s, std::size_t at) {
  if (at < s.size() && is_separator(s[at])) {
    std::size_t p = at + 1;
    if (match_word(s, p, "mlx") && match_tail(s, p)) return true;
  }
  return match_tail(s, at);
}

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

JsonArray text_array(const std::vector<std::string>& values) {
  JsonArray out;
  out.reserve(values.size());
  for (const std::string& value : values) out.emplace_back(value);
  return out;
}

}  // namespace

namespace detail {

// Failures of the reader surface as FormatError, naming the file without its folder, or the
// repeated key. The result is an object, so callers may look up members at once.
Json read_json(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  Json value;
  try {
    value = base::read_json_file(path, {.links = base::Links::Follow,
                                        .max_bytes = format::MAX_MANIFEST_SIZE,
                                        .refuse_empty = true,
                                        .options = {.allow_nonfinite = true}});
  } catch (const base::JsonFileError& error) {
    using Problem = base::JsonFileError::Problem;
    if (error.problem() == Problem::TooLarge || error.problem() == Problem::Empty) {
      throw FormatError("MLX JSON violates size limits: " + name);
    }
    // The parse error is absent when the failure was not one of syntax, hence the null test before
    // its reason is read.
    if (const base::JsonParseError* parse = error.parse_error();
        parse != nullptr && parse->reason() == base::JsonParseError::Reason::DuplicateKey) {
      throw FormatError("MLX JSON repeats key " + base::quoted(parse->duplicate_key()));
    }
    base::throw_with_cause(error, FormatError("MLX JSON is unreadable: " + name));
  }
  if (!value.is_object()) throw FormatError("MLX JSON must contain an object: " + name);
  return value;
}

// Case folding of pure ASCII is plain lowercasing, so such text takes the simpler route with the
// same result.
std::string fold_case(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? base::ascii_lower(text) : base::case_fold(text);
}

std::string sha256_file(const std::filesystem::path& path) {
  return mlx_runtime::file_sha256(path, SHA256_CHUNK_SIZE);
}

std::string canonical_sha256(const Json& value) {
  return format::sha256_bytes(format::canonical_json(value));
}

// Blocks count 512 bytes each, so 8 blocks give 4096. With no blocks reported the logical size
// stands in, so the file does not count as free of cost.
std::uint64_t allocated_bytes(const base::FileStatus& status) {
  const std::uint64_t blocks = status.allocated_blocks * 512;
  return blocks != 0 ? blocks : status.size;
}

// Keeps bits and group_size only as integers and mode only as text, with null for the rest. Absent
// settings stay absent rather than becoming an object of nulls.
std::optional<Json> normalized_quantization(const std::optional<Json>& value) {
  if (!value) return std::nullopt;
  const Json* bits = value->find("bits");
  const Json* group_size = value->find("group_size");
  const Json* mode = value->find("mode");
  std::int64_t overrides = 0;
  if (value->is_object()) {
    for (const base::JsonMember& member : value->as_object()) {
      // An object-valued member counts as one override whatever its key or content, even when it
      // is empty.
      if (member.value.is_object()) ++overrides;
    }
  }
  return Json(JsonObject{{"bits", is_integer(bits) ? *bits : Json(nullptr)},
                         {"group_size", is_integer(group_size) ? *group_size : Json(nullptr)},
                         {"mode", mode != nullptr && mode->is_string() ? *mode : Json(nullptr)},
                         {"overrides", overrides}});
}

}  // namespace detail

Json ModelBundle::public_document() const {
  JsonArray file_list;
  file_list.reserve(files.size());
  for (const ModelFile& file : files) {
    file_list.emplace_back(JsonObject{{"path", file.path},
                                      {"relative_path", file.relative_path},
                                      {"role", file.role},
                                      {"bytes", file.bytes},
                                      {"allocated_bytes", file.allocated_bytes},
                                      {"mode", file.mode}});
  }
  const std::optional<Json> normalized = detail::normalized_quantization(quantization);
  // The key order is part of the output, and missing optional values are written as null, so the
  // set of keys is the same for any bundle.
  return JsonObject{{"format", format},
                    {"id", id},
                    {"publisher", publisher},
                    {"repository", repository},
                    {"name", name},
                    {"root", root},
                    {"files", std::move(file_list)},
                    {"required_files", text_array(required_files)},
                    {"weight_files", text_array(weight_files)},
                    {"complete", complete},
                    {"compatibility", compatibility},
                    {"exclusion_reason", optional_text(exclusion_reason)},
                    {"logical_bytes", logical_bytes},
                    {"physical_bytes", physical_bytes},
                    {"reclaimable_estimate_bytes", reclaimable_estimate_bytes},
                    {"architecture", optional_text(architecture)},
                    {"base_identity", base_identity},
                    {"structural_sha256", optional_text(structural_sha256)},
                    {"tensor_schema_sha256", optional_text(tensor_schema_sha256)},
                    {"tokenizer_sha256", optional_text(tokenizer_sha256)},
                    {"quantization", normalized ? *normalized : Json(nullptr)},
                    {"tensors", tensors},
                    {"shards", shards}};
}

std::string normalized_model_name(std::string_view name) {
  // The end anchor also stands just before one final line feed.
  const bool final_line_feed = !name.empty() && name.back() == '\n';
  // Matching runs on the text before the final line feed, which is put back afterwards: "a-4bit\n"
  // becomes "a\n".
  const std::string_view core = final_line_feed ? name.substr(0, name.size() - 1) : name;
  std::string result(name);
  // The leftmost match wins, so "-mlx-4bit" goes as a whole instead of leaving "-mlx" behind, and
  // only one suffix is removed.
  for (std::size_t at = 0; at < core.size(); ++at) {
    if (match_suffix(core, at)) {
      result = std::string(core.substr(0, at)) + (final_line_feed ? "\n" : "");
      break;
    }
  }
  while (!result.empty() && is_separator(result.back())) result.pop_back();
  result = base::case_fold(result);
  // A name that is nothing but a suffix, such as "-4bit", would end up empty and is folded whole
  // instead.
  return result.empty() ? base::case_fold(name) : result;
}

std::optional<std::int64_t> bundle_bits(const ModelBundle& bundle) {
  if (!bundle.quantization || !bundle.quantization->is_object()) return std::nullopt;
  const Json* bits = bundle.quantization->find("bits");
  // find yields null for a missing key, so this test has to precede the dereference.
  if (!detail::is_integer(bits)) return std::nullopt;
  const std::optional<std::int64_t> value = bits->to_int64();
  // Zero and negative values count as unknown here, although normalized_quantization passes them
  // through.
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

}  // namespace vellox::lmstudio_models
