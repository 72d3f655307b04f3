/*
 * Helpers that read loosely typed JSON, build ids and labels fit for comparing, and account for
 * disk bytes. An absent field becomes JSON null, which text_form writes as None and int_value
 * refuses. A grouping key is built by passing each member's label through field, text_form,
 * safe_label and case folding into a sorted set. AllocationMap counts an id once and sums through
 * add_bytes, so a total throws instead of wrapping.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/console/local_models/internal.hpp"

namespace vellox::console::local_models::detail {
namespace {

using base::Json;

bool is_separator_kept(char32_t c) { return c == U'.' || c == U'_' || c == U'-'; }

}  // namespace

std::string text_form(const Json& value) {
  switch (value.kind()) {
    case base::JsonKind::String:
      return value.as_string();
    case base::JsonKind::Bool:
      return value.as_bool() ? "True" : "False";
    case base::JsonKind::Null:
      return "None";
    default:
      return base::write_json(value);
  }
}

// Floats are cut toward zero, so 2.9 gives 2 and -2.9 gives -2, and booleans count as 1 or 0. What
// cannot be read as a 64-bit integer leaves the switch and throws.
std::int64_t int_value(const Json& value) {
  switch (value.kind()) {
    case base::JsonKind::Integer:
      if (auto v = value.to_int64()) return *v;
      break;
    case base::JsonKind::Bool:
      return value.as_bool() ? 1 : 0;
    case base::JsonKind::Float: {
      const double v = value.as_float();
      // Casting NaN, an infinity or an out-of-range value to an integer is undefined in C++;
      // 9.2e18 lies just under the limit of about 9.223e18.
      if (std::isfinite(v) && std::fabs(v) < 9.2e18) return static_cast<std::int64_t>(v);
      break;
    }
    case base::JsonKind::String:
      if (auto v = base::parse_decimal_integer(value.as_string())) return *v;
      break;
    default:
      break;
  }
  throw std::invalid_argument("not an integer: " + text_form(value));
}

std::int64_t add_bytes(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw std::overflow_error("byte count out of range");
  return sum;
}

bool is_plain_integer(const Json* value) { return value != nullptr && value->is_integer(); }

// Returns a reference into the object or to one shared null, so the object must outlive the
// result. A non-object is treated as having no fields.
const Json& field(const Json& object, std::string_view key) {
  static const Json null;
  const Json* found = object.is_object() ? object.find(key) : nullptr;
  return found == nullptr ? null : *found;
}

std::string stable_id(const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The NUL keeps part boundaries in the hash: without it {"ab", "c"} and {"a", "bc"} would both
    // hash abc.
    if (i > 0) joined.push_back('\0');
    joined += parts[i];
  }
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()));
}

std::string first_code_points(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; at < text.size() && n < count; ++n) {
    // Takes one lead byte, then its continuation bytes (10xxxxxx), so valid UTF-8 is not cut
    // inside a character.
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.substr(0, at));
}

std::string safe_label(std::string_view value, std::string_view fallback) {
  // A failed decode leaves no characters, so the result is the fallback.
  const std::vector<char32_t> code_points =
      base::decode_utf8(value).value_or(std::vector<char32_t>{});
  std::string normalized;
  for (char32_t c : code_points) {
    if (base::is_alphanumeric(c)) {
      std::string one;
      base::append_utf8(one, c);
      normalized += base::unicode_lower(one);  // each character alone: no final-sigma context
    } else if (is_separator_kept(c)) {
      normalized.push_back(static_cast<char>(c));
    } else {
      normalized.push_back('-');
    }
  }
  const auto trimmed = [](char c) { return c == '-' || c == '.' || c == '_'; };
  std::size_t begin = 0;
  std::size_t end = normalized.size();
  while (begin < end && trimmed(normalized[begin])) ++begin;
  while (end > begin && trimmed(normalized[end - 1])) --end;
  // The cut comes after the trim, so a long label can still end in a separator: 95 letters
  // followed by -b keep the dash as their 96th character.
  const std::string cut =
      first_code_points(std::string_view(normalized).substr(begin, end - begin), 96);
  return cut.empty() ? std::string(fallback) : cut;
}

Json space_projection(std::int64_t current_model_bytes, std::int64_t estimated_new_archive_bytes,
                      std::int64_t estimated_retirable_bytes) {
  // With 10 current, 5 new and 50 retirable bytes the raw sum is -35, so projected is 0,
  // compaction 45 and net -10, which is reported as 10 reclaimable.
  const std::int64_t projected = std::max<std::int64_t>(
      current_model_bytes + estimated_new_archive_bytes - estimated_retirable_bytes, 0);
  const std::int64_t compaction =
      std::max<std::int64_t>(estimated_retirable_bytes - estimated_new_archive_bytes, 0);
  const std::int64_t net = projected - current_model_bytes;
  return base::JsonObject{{"projected_model_bytes", Json(projected)},
                          {"estimated_compaction_reclaimable_bytes", Json(compaction)},
                          {"estimated_reclaimable_bytes", Json(std::max<std::int64_t>(-net, 0))},
                          {"additional_protection_bytes", Json(std::max<std::int64_t>(net, 0))},
                          {"net_disk_change_bytes", Json(net)}};
}

std::int64_t allocated_bytes(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) base::throw_errno("cannot examine", path);
  const auto blocks = static_cast<std::int64_t>(status.st_blocks) * 512;
  // A file for which no blocks are reported counts at its length instead, so an empty file gives
  // 0.
  return blocks != 0 ? blocks : static_cast<std::int64_t>(status.st_size);
}

Json public_record(const Json& record) {
  base::JsonObject out;
  for (const auto& member : record.as_object()) {
    if (member.key == "source_paths" || member.key == "allocation_ids") continue;
    out.insert_or_assign(member.key, member.value);
  }
  return out;
}

std::vector<std::string> member_label_key(std::string_view model_format,
                                          const base::JsonArray& members) {
  std::set<std::string> labels;
  for (const Json& member : members) {
    if (!member.is_object()) continue;
    const Json& label = field(member, "label");
    if (!base::json_truthy(label)) continue;
    // Folding after safe_label lets labels that differ only in case share one entry, and the set
    // sorts them, so member order does not change the key.
    labels.insert(base::case_fold(safe_label(text_form(label))));
  }
  std::vector<std::string> key{base::case_fold(model_format)};
  key.insert(key.end(), labels.begin(), labels.end());
  return key;
}

void AllocationMap::record(const std::string& id, std::int64_t bytes) {
  // The first size of an id stands, so an allocation recorded twice is counted once.
  if (index_.contains(id)) return;
  index_.emplace(id, entries_.size());
  entries_.emplace_back(id, bytes);
}

std::int64_t AllocationMap::at(const std::string& id) const {
  const auto it = index_.find(id);
  return it == index_.end() ? 0 : entries_[it->second].second;
}

std::int64_t AllocationMap::total() const {
  std::int64_t sum = 0;
  for (const auto& entry : entries_) sum = add_bytes(sum, entry.second);
  return sum;
}

}  // namespace vellox::console::local_models::detail
