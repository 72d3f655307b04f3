// Reading the hub's loosely typed model descriptions: field lookups under several names, safe file
// paths, quantization tokens and labels, and the search result record of one listed model.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "vellox/archive/huggingface_contract.hpp"
#include "vellox/console/imports.hpp"
#include "vellox/console/model_search/internal.hpp"
#include "vellox/console/model_search/model_search.hpp"

namespace vellox::console::model_search {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// Counted in code points of the raw tag, before trimming. A longer tag is dropped whole, never cut
// short.
constexpr std::size_t MAX_TAG = 200;
// Also in code points; a longer timestamp becomes null in the record.
constexpr std::size_t MAX_TIMESTAMP = 64;
// Applied after sorting, so the labels that sort first survive the cut.
constexpr std::size_t MAX_QUANTIZATIONS = 24;

// The cast matters: a plain char may be negative for bytes above 0x7F, and std::isalnum is
// undefined for such values.
bool ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// The length of the token the pattern matches at `at` (its lookbehind already checked), or 0.
std::size_t token_at(std::string_view text, std::size_t at) {
  // Bounds-checked, so callers can probe past the end and simply get false. The text is uppercased
  // before comparing, so `c` must be given in upper case.
  const auto is = [&](std::size_t i, char c) { return i < text.size() && upper(text[i]) == c; };
  const auto digit_in = [&](std::size_t i, char low, char high) {
    return i < text.size() && text[i] >= low && text[i] <= high;
  };
  // The end of the text counts as free, and so does "_", which lets "F16_test" still yield "F16".
  const auto free_after = [&](std::size_t end) {
    return end >= text.size() || !ascii_alnum(text[end]);
  };
  // Q[2-8] or IQ[1-4], then one or more runs of "_" and letters or digits. Each run ends before
  // a character that is no letter or digit, so the lookahead always holds after the last run.
  const auto runs = [&](std::size_t end) -> std::size_t {
    // For "Q4_K_M" the scan enters at index 2, takes "_K" to 4 and "_M" to 6, and returns 6 with
    // two runs. A trailing "_" with nothing after it is left outside the token.
    std::size_t count = 0;
    while (end + 1 < text.size() && text[end] == '_' && ascii_alnum(text[end + 1])) {
      // Steps over the underscore and the first character after it, both already checked by the
      // loop condition.
      end += 2;
      while (end < text.size() && ascii_alnum(text[end])) ++end;
      ++count;
    }
    // A bare "Q4" has no run and fails. Zero can stand for failure because a successful end lies
    // past the prefix and is never 0.
    return count > 0 ? end : 0;
  };
  if (is(at, 'Q') && digit_in(at + 1, '2', '8')) {
    if (const std::size_t end = runs(at + 2); end != 0) return end - at;
  }
  if (is(at, 'I') && is(at + 1, 'Q') && digit_in(at + 2, '1', '4')) {
    if (const std::size_t end = runs(at + 3); end != 0) return end - at;
  }
  // "BF16" is found from its "B". The "F16" inside it is never tried on its own, since
  // quantization_tokens starts a token only where no letter or digit stands before.
  for (std::string_view word : {"BF16", "F16", "FP16", "FP32"}) {
    bool same = true;
    for (std::size_t i = 0; i < word.size() && same; ++i) same = is(at + i, word[i]);
    if (same && free_after(at + word.size())) return word.size();
  }
  // Bit widths such as "4bit", "4-bit" or "4.5-bit". For "4.5-bit" the number ends at index 3,
  // "BIT" is found at 4 behind the hyphen, and the length is 7. "16bit" gives nothing: "1" is out
  // of range, and "6" follows a digit.
  if (digit_in(at, '2', '8')) {
    std::size_t end = at + 1;
    // A dot belongs to the number only when a digit follows it; otherwise `end` stays behind the
    // first digit.
    if (end + 1 < text.size() && text[end] == '.' && digit_in(end + 1, '0', '9')) {
      end += 1;
      while (digit_in(end, '0', '9')) ++end;
    }
    for (std::size_t start : {end, end + 1}) {
      // The second start is allowed only over a hyphen, so no other separator may stand between
      // number and "bit".
      if (start == end + 1 && !(end < text.size() && text[end] == '-')) continue;
      if (is(start, 'B') && is(start + 1, 'I') && is(start + 2, 'T') && free_after(start + 3)) {
        return start + 3 - at;
      }
    }
  }
  return 0;
}

// Gives none for a non-integer, for an integer that to_int64 cannot deliver, and for a negative
// one, so callers can treat a result as a usable count or size.
std::optional<std::int64_t> non_negative_integer(const Json& value) {
  if (!value.is_integer()) return std::nullopt;
  const std::optional<std::int64_t> number = value.to_int64();
  if (!number.has_value() || *number < 0) return std::nullopt;
  return number;
}

// Entries of a list value; an absent, null or non-list value has none.
const JsonArray& entries(const Json& value) {
  // The result refers either to this static or into `value` itself, so a caller must keep the Json
  // in a named variable for as long as it uses the list. That is why search_result stores its tags
  // and siblings first.
  static const JsonArray none;
  return value.is_array() ? value.as_array() : none;
}

// Sorts by case-folded text but returns the original spelling. Texts that differ only in case keep
// their incoming order, because the sort is stable.
std::vector<std::string> case_folded_order(std::vector<std::string> texts) {
  std::vector<std::pair<std::string, std::string>> keyed;
  // std::move is only a cast here; the text is emptied when the pair is built, after case_fold has
  // already returned its key.
  for (std::string& text : texts) keyed.emplace_back(base::case_fold(text), std::move(text));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [key, text] : keyed) out.push_back(std::move(text));
  return out;
}

// Compares exact bytes, so "GGUF" and "gguf" both stay. The first occurrence keeps its place.
std::vector<std::string> unique(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& text : texts) {
    if (seen.insert(text).second) out.push_back(text);
  }
  return out;
}

// Both arguments must already be folded; nothing is lowered here.
bool ends_with_folded(const std::string& folded, std::string_view suffix) {
  return folded.size() >= suffix.size() && folded.ends_with(suffix);
}

// A format is listed if one of several hints names it: a metadata field, a tag or a file
// extension. MLX has no extension of its own and is recognised by library and tags instead. The
// result order is fixed by the code, not by the hub's data.
std::vector<std::string> advertised_formats(const Json& item, const std::vector<std::string>& tags,
                                            const std::vector<std::string>& paths) {
  std::set<std::string> folded_tags;
  for (const std::string& tag : tags) folded_tags.insert(base::case_fold(tag));
  std::vector<std::string> folded_paths;
  for (const std::string& path : paths) folded_paths.push_back(base::case_fold(path));
  const Json library_value = info_field(item, {"library_name"});
  const std::string library =
      library_value.is_string() ? base::case_fold(library_value.as_string()) : std::string();

  bool mlx =
      library == "mlx" || folded_tags.contains("mlx") || folded_tags.contains("mlx-community");
  // Catches models derived from an mlx-community one, whose tag carries the base model's name
  // after this prefix.
  for (const std::string& tag : folded_tags)
    mlx = mlx || tag.starts_with("base_model:mlx-community/");
  const auto advertised = [&](const char* field, const char* tag, const char* extension) {
    // info_field gives null for a missing field too, so a field set to null counts as no hint.
    if (!info_field(item, {field}).is_null() || folded_tags.contains(tag)) return true;
    for (const std::string& path : folded_paths) {
      if (ends_with_folded(path, extension)) return true;
    }
    return false;
  };
  std::vector<std::string> formats;
  if (advertised("gguf", "gguf", ".gguf")) formats.emplace_back("gguf");
  if (mlx) formats.emplace_back("mlx");
  if (advertised("safetensors", "safetensors", ".safetensors")) formats.emplace_back("safetensors");
  return formats;
}

// The hub's own storage figure wins over adding up files. Once it is an integer it settles the
// answer, with 0 for a value that is not positive or does not fit, and the siblings are not
// consulted.
Json repository_size(const Json& item, const JsonArray& siblings) {
  const Json used = info_field(item, {"used_storage", "usedStorage"});
  if (used.is_integer()) {
    const std::optional<std::int64_t> value = used.to_int64();
    return Json(value.has_value() && *value > 0 ? *value : std::int64_t{0});
  }
  std::int64_t total = 0;
  bool known = false;
  for (const Json& sibling : siblings) {
    std::optional<std::int64_t> size = non_negative_integer(info_field(sibling, {"size"}));
    // A missing or unusable direct size falls back to the one in the "lfs" entry.
    if (!size.has_value()) {
      size = non_negative_integer(info_field(info_field(sibling, {"lfs"}), {"size"}));
    }
    if (size.has_value()) {
      total += *size;
      known = true;
    }
  }
  // Null means that no file had a size, which differs from a known total of 0. Files without a
  // size are left out, so the total may be partial.
  return known ? Json(total) : Json(nullptr);
}

// The model card's text comes first; a card license that is not a string, or is blank, falls
// through to the tags. Since the caller passes sorted tags, the choice among several license tags
// does not depend on the hub's order.
Json model_license(const Json& item, const std::vector<std::string>& tags) {
  const Json value = info_field(info_field(item, {"card_data", "cardData"}), {"license"});
  if (value.is_string()) {
    const std::string_view trimmed = base::strip_unicode_space(value.as_string());
    if (!trimmed.empty()) return Json(std::string(trimmed));
  }
  for (const std::string& tag : tags) {
    if (!base::case_fold(tag).starts_with("license:")) continue;
    // The colon is looked up in the original tag, not the folded one, because folding can change
    // byte offsets. "license:apache-2.0" yields "apache-2.0".
    const std::string_view candidate =
        base::strip_unicode_space(std::string_view(tag).substr(tag.find(':') + 1));
    if (!candidate.empty()) return Json(std::string(candidate));
  }
  return Json(nullptr);
}

// Prefers the ready total and otherwise adds the entries under "parameters": counts of 100 and 20
// give 120. Entries that are no valid count are skipped, and null is returned if none remains.
Json parameter_count(const Json& item) {
  const Json summary = info_field(item, {"safetensors"});
  if (const auto total = non_negative_integer(info_field(summary, {"total"})); total.has_value()) {
    return Json(*total);
  }
  const Json counts = info_field(summary, {"parameters"});
  if (!counts.is_object()) return Json(nullptr);
  std::int64_t sum = 0;
  bool any = false;
  for (const auto& member : counts.as_object()) {
    if (const auto count = non_negative_integer(member.value); count.has_value()) {
      sum += *count;
      any = true;
    }
  }
  return any ? Json(sum) : Json(nullptr);
}

// Checks type and length only; the text is not parsed as a date.
Json timestamp_text(const Json& value) {
  if (!value.is_string()) return Json(nullptr);
  const std::size_t length = detail::code_points(value.as_string());
  return length >= 1 && length <= MAX_TIMESTAMP ? value : Json(nullptr);
}

Json text_or_null(const Json& value) { return value.is_string() ? value : Json(nullptr); }

Json texts(const std::vector<std::string>& values) {
  JsonArray out;
  for (const std::string& value : values) out.emplace_back(value);
  return Json(std::move(out));
}

}  // namespace

namespace detail {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts and
// A9 does not, giving 1.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

}  // namespace detail

// The first name that is present wins, even if its value is null; later names are tried only when
// earlier ones are absent. A non-object gives null, so lookups can be nested without checking each
// level.
Json info_field(const Json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return Json(nullptr);
  for (std::string_view name : names) {
    if (const Json* found = value.find(name); found != nullptr) return *found;
  }
  return Json(nullptr);
}

// Normalizes a hub file name to a relative path with single slashes: "a//./b" becomes "a/b".
// Backslashes, NUL bytes, a leading slash or a ".." segment make the whole entry count as having
// no path.
std::optional<std::string> sibling_path(const Json& sibling) {
  const Json path = info_field(sibling, {"rfilename", "path"});
  if (!path.is_string()) return std::nullopt;
  const std::string& text = path.as_string();
  if (text.empty() || text.find('\\') != std::string::npos ||
      text.find('\0') != std::string::npos || text.front() == '/') {
    return std::nullopt;
  }
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    // A missing slash is clamped to the text's end, so the last segment is handled like the
    // others; `start` then passes the size and ends the loop.
    const std::size_t slash = std::min(text.find('/', start), text.size());
    const std::string_view part = std::string_view(text).substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    // Refused rather than resolved, so "a/../b" is not turned into "b".
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  // A name made only of "." segments leaves nothing behind and is given as ".".
  return out.empty() ? std::string(".") : out;
}

// Brings spellings together so that duplicates can be recognised: "q4_k_m" becomes "Q4_K_M", while
// "4-bit" goes through "4-BIT" and "4BIT" to "4bit". Hyphens are dropped only for labels ending in
// "BIT".
std::string quantization_label(std::string_view token) {
  std::string normalized;
  for (const char c : token) normalized += upper(c);
  std::string hyphen_free;
  for (const char c : normalized) {
    if (c != '-') hyphen_free += c;
  }
  if (hyphen_free.ends_with("BIT")) return hyphen_free.substr(0, hyphen_free.size() - 3) + "bit";
  return normalized;
}

// Scans left to right for tokens that do not overlap, in order of appearance; variant_quantization
// relies on that order. In "Qwen2-7B-4bit" the "2" follows a letter, "7B" is no bit width, and
// only "4bit" is returned.
std::vector<std::string> quantization_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t at = 0;
  while (at < text.size()) {
    const bool free_before = at == 0 || !ascii_alnum(text[at - 1]);
    const std::size_t length = free_before ? token_at(text, at) : 0;
    if (length == 0) {
      ++at;
      continue;
    }
    tokens.emplace_back(text.substr(at, length));
    // The next token needs a separator first, because the character now before `at` is the letter
    // or digit that ended this one.
    at += length;
  }
  return tokens;
}

// Turns one listed model into a record, or null when its id is unusable or it is marked private;
// search_huggingface_models drops the nulls. Tags and paths are cleaned and sorted first because
// formats, license and labels are all derived from them.
Json search_result(const Json& item) {
  const Json repository = info_field(item, {"id", "model_id"});
  if (!repository.is_string() || !imports::is_repository_id(repository.as_string())) {
    return Json(nullptr);
  }
  const Json is_private = info_field(item, {"private"});
  if (is_private.is_bool() && is_private.as_bool()) return Json(nullptr);
  const std::string& id = repository.as_string();
  // Relies on is_repository_id having accepted an id with a slash. Without one, both substr calls
  // below would return the whole id.
  const std::size_t slash = id.find('/');

  std::vector<std::string> tags;
  const Json tag_values = info_field(item, {"tags"});
  for (const Json& tag : entries(tag_values)) {
    if (!tag.is_string() || detail::code_points(tag.as_string()) > MAX_TAG) continue;
    const std::string_view trimmed = base::strip_unicode_space(tag.as_string());
    if (!trimmed.empty()) tags.emplace_back(trimmed);
  }
  // Duplicates are removed after trimming, so tags that differ only in outer spaces merge.
  tags = case_folded_order(unique(tags));

  const Json sibling_values = info_field(item, {"siblings"});
  // Refers into `sibling_values`, which has to stay alive until repository_size has run at the
  // end.
  const JsonArray& siblings = entries(sibling_values);
  std::vector<std::string> paths;
  for (const Json& sibling : siblings) {
    if (std::optional<std::string> path = sibling_path(sibling); path.has_value()) {
      paths.push_back(std::move(*path));
    }
  }
  paths = case_folded_order(unique(paths));

  const std::vector<std::string> formats = advertised_formats(item, tags, paths);

  // Labels are gathered from the id, the tags and the file paths. Duplicates go only after
  // labelling, so "4-bit" in a tag and "4BIT" in a file name end up as one entry.
  std::vector<std::string> labels;
  const auto scan = [&](const std::string& text) {
    for (const std::string& token : quantization_tokens(text)) {
      labels.push_back(quantization_label(token));
    }
  };
  scan(id);
  for (const std::string& tag : tags) scan(tag);
  for (const std::string& path : paths) scan(path);
  labels = case_folded_order(unique(labels));
  if (labels.size() > MAX_QUANTIZATIONS) labels.resize(MAX_QUANTIZATIONS);

  const Json sha = info_field(item, {"sha"});
  const Json gated_value = info_field(item, {"gated"});
  // The hub value may be a boolean or a mode name, so both forms are checked. Any other string
  // counts as not gated.
  const bool gated = (gated_value.is_bool() && gated_value.as_bool()) ||
                     (gated_value.is_string() &&
                      (gated_value.as_string() == "auto" || gated_value.as_string() == "manual"));
  // Missing or invalid counts become 0, never null, which lets the search order compare them as
  // numbers.
  const auto count = [&](std::initializer_list<std::string_view> names) {
    return Json(non_negative_integer(info_field(item, names)).value_or(0));
  };
  const bool compatible = !formats.empty();
  // The ranking in search_huggingface_models reads "repository", "trending_score" and "downloads"
  // from this record by name, so renaming one of them means changing its sort key too.
  return Json(JsonObject{
      {"repository", Json(id)},
      {"organization", Json(id.substr(0, slash))},
      {"model", Json(id.substr(slash + 1))},
      {"revision",
       sha.is_string() && huggingface_contract::is_commit(sha.as_string()) ? sha : Json(nullptr)},
      {"downloads", count({"downloads"})},
      {"likes", count({"likes"})},
      {"trending_score", count({"trending_score", "trendingScore"})},
      {"last_modified", timestamp_text(info_field(item, {"last_modified", "lastModified"}))},
      {"library", text_or_null(info_field(item, {"library_name"}))},
      {"task", text_or_null(info_field(item, {"pipeline_tag"}))},
      {"license", model_license(item, tags)},
      {"gated", Json(gated)},
      {"formats", texts(formats)},
      {"quantizations", texts(labels)},
      {"parameters", parameter_count(item)},
      {"size_bytes", repository_size(item, siblings)},
      {"compatible", Json(compatible)},
      {"compatibility", Json(compatible ? "Ready for metadata analysis"
                                        : "No supported model weights were advertised")},
  });
}

}  // namespace vellox::console::model_search
