// The format's shared pieces: names, the integer rule, strict manifest reading, entry builders,
// member lookup and the predictor thread count.
#include <algorithm>
#include <exception>
#include <thread>
#include <variant>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/gguf_family/internal.hpp"

namespace vellox::gguf_family {

using errors::FormatError;
using errors::VelloxError;

namespace {

// The standard lets hardware_concurrency() return 0 when the count is unknown. Counting that as 1
// keeps the ceiling in predictor_restore_workers at 1 or more; with 0 there, every configured
// value would be refused.
std::uint64_t processor_count() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

// The ASCII ranges are spelled out, so the locale cannot widen them. '/', '\' and spaces fall
// outside, so a label that passes is always a single path component.
bool is_label_tail(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

// Eight caps the default, not the setting: 4 processors give 4 and 64 give 8, while the
// environment variable may ask for up to 32.
const std::uint64_t DEFAULT_PREDICTOR_RESTORE_WORKERS =
    std::max<std::uint64_t>(1, std::min<std::uint64_t>(8, processor_count()));

bool is_digest(std::string_view text) noexcept { return base::is_lower_hex(text, 64); }

bool is_label(std::string_view text) noexcept {
  // The empty test must come first, since front() on an empty view is undefined. The limit of 128
  // is one leading character plus the 127 that LABEL allows after it.
  if (text.empty() || text.size() > 128) return false;
  const char first = text.front();
  // The first character must be a letter or digit, which also rules out ".", ".." and names with a
  // leading dot or dash: "q5_0" passes, ".p" does not.
  if (!is_label_tail(first) || first == '.' || first == '_' || first == '-') return false;
  return std::all_of(text.begin(), text.end(), is_label_tail);
}

std::string object_member_name(std::string_view digest) {
  return std::string(OBJECT_PREFIX) + std::string(digest);
}

// The scan runs to the end instead of stopping at the first hit, because a label found twice is
// refused just like a missing one. The returned reference points into `manifest`, which must
// outlive it.
const base::Json& find_family_member(const base::Json& manifest, std::string_view label) {
  const base::Json* found = nullptr;
  std::size_t matches = 0;
  // A missing or non-array "members" leaves the count at 0 and so ends in the same VelloxError as
  // an unknown label.
  if (const base::Json* members = detail::field(manifest, "members");
      members != nullptr && members->is_array()) {
    for (const base::Json& member : members->as_array()) {
      const base::Json* name = detail::field(member, "label");
      if (name != nullptr && name->is_string() && name->as_string_view() == label) {
        found = &member;
        ++matches;
      }
    }
  }
  if (matches != 1) {
    throw VelloxError("GGUF family contains no member " + base::quoted(label));
  }
  return *found;
}

// Hides the difference between the two manifest forms, so callers can loop over files either way.
// The pointers refer into `member` and stay valid only as long as the manifest does.
std::vector<const base::Json*> family_member_files(const base::Json& manifest,
                                                   const base::Json& member) {
  const base::Json* version = detail::field(manifest, "version");
  // In version 1 the member entry itself carries the filename, size, digest and components, so it
  // serves as its own single file entry.
  if (version != nullptr && version->is_integer() && version->to_int64() == FORMAT_VERSION) {
    return {&member};
  }
  std::vector<const base::Json*> files;
  // Any other version is read as a bundle. at() and as_array() are used without a check here, so
  // the manifest should have passed validation first.
  for (const base::Json& file : member.at("files").as_array()) files.push_back(&file);
  return files;
}

// Parses by hand in three stages: collect the digits, drop leading zeros, then compare with the
// ceiling. Bad syntax and a bad range give different messages.
std::uint64_t predictor_restore_workers() {
  const char* configured = std::getenv("VELLOX_GGUF_RESTORE_WORKERS");
  if (configured == nullptr) return DEFAULT_PREDICTOR_RESTORE_WORKERS;
  // Decimal digits with an optional sign, white space around and single underscores between
  // digits, as the setting's documented integer syntax allows.
  const std::string_view text = base::strip_unicode_space(configured);
  std::size_t at = 0;
  bool negative = false;
  // Only one sign is consumed; a second one reaches the loop and fails there as a non-digit.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  std::string digits;
  // Nothing left after the optional sign, as in "" or "+", is invalid from the start.
  bool valid = at < text.size();
  for (std::size_t i = at; i < text.size() && valid; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      // Underscores pass the check but are not collected, so "+1_6" yields "16". "_8", "8_" and
      // "1__6" all fail, because an underscore needs a digit on both sides.
      digits.push_back(c);
    } else if (c == '_' && i > at && i + 1 < text.size() && text[i - 1] != '_' &&
               text[i + 1] >= '0' && text[i + 1] <= '9') {
    } else {
      valid = false;
    }
  }
  if (!valid || digits.empty()) {
    // The inner throw exists only to be caught at once: throw_with_nested needs a current
    // exception to attach, and this one carries the rejected text as the cause.
    try {
      throw std::invalid_argument("invalid literal for int() with base 10: " +
                                  base::quoted(configured));
    } catch (...) {
      std::throw_with_nested(VelloxError("VELLOX_GGUF_RESTORE_WORKERS must be an integer"));
    }
  }
  // Leading zeros go before the length is measured, so "0000008" counts as one digit. Text made
  // only of zeros finds no other digit and becomes "0", which the range check then refuses.
  const std::size_t first = digits.find_first_not_of('0');
  const std::string_view significant =
      first == std::string::npos ? std::string_view("0") : std::string_view(digits).substr(first);
  // A setting above the processor count is refused, not lowered: with 4 processors, "8" throws.
  const std::uint64_t ceiling = std::min(MAX_PREDICTOR_RESTORE_WORKERS, processor_count());
  std::uint64_t workers = 0;
  // More than six significant digits are far above the ceiling of at most 32, so they are never
  // converted. This keeps stoull from overflowing on a very long number.
  const bool large = significant.size() > 6;
  if (!large) workers = std::stoull(std::string(significant));
  // "-3" is converted to 3 and would pass the range test, hence the separate sign check. "-0"
  // fails through the lower bound instead.
  if (large || (negative && workers != 0) || workers < 1 || workers > ceiling) {
    throw VelloxError("VELLOX_GGUF_RESTORE_WORKERS exceeds the available safe range");
  }
  return workers;
}

namespace detail {

std::uint64_t integer(const base::Json* value, std::string_view label, std::uint64_t minimum) {
  std::optional<std::uint64_t> number;
  // `number` stays empty for an absent or non-integer value, so those cases share one error with a
  // value below the minimum.
  if (value != nullptr && value->is_integer()) number = value->to_uint64();
  if (!number || *number < minimum) {
    throw FormatError("GGUF family " + std::string(label) +
                      " must be an integer >= " + std::to_string(minimum));
  }
  return *number;
}

// Checks only the text: size, nesting, syntax and repeated keys. What the fields must hold is left
// to the manifest validation.
base::Json parse_manifest_text(std::string_view text) {
  base::JsonReadOptions options;
  // Without this a repeated key would have to resolve to one of its values, and two readers could
  // see different manifests in the same text.
  options.duplicate_keys = base::JsonReadOptions::DuplicateKeys::Reject;
  options.allow_nonfinite = true;
  options.max_bytes = format::MAX_MANIFEST_SIZE;
  // A valid manifest nests eight levels; the bound only keeps a hostile one off the stack.
  options.max_depth = 64;
  try {
    return base::parse_json(text, options);
  } catch (const base::JsonParseError& error) {
    // A repeated key gets its own message naming the key; every other parse failure falls through
    // to the general one with the parser's error nested.
    if (error.reason() == base::JsonParseError::Reason::DuplicateKey) {
      throw FormatError("GGUF family manifest repeats key " + base::quoted(error.duplicate_key()));
    }
    std::throw_with_nested(FormatError("GGUF family manifest is not valid UTF-8 JSON"));
  }
}

// Safe on any JSON kind, which lets callers probe entries before their shape is known. The pointer
// refers into `object`.
const base::Json* field(const base::Json& object, std::string_view key) noexcept {
  return object.is_object() ? object.find(key) : nullptr;
}

// When expansion yields nothing, the path is resolved as it was given instead of failing.
std::filesystem::path resolve_path(const std::filesystem::path& path) {
  const std::optional<std::filesystem::path> expanded = base::expand_user(path);
  return base::real_path(expanded ? *expanded : path);
}

// Reduces an index to what the manifest records: header values, scalar and string metadata, and
// the number of tensors. The tensors themselves are described by the component entries.
base::Json serialize_gguf_index(const gguf::GGUFIndex& index) {
  std::vector<const gguf::GGUFMetadata*> items;
  for (const gguf::GGUFMetadata& item : index.metadata) items.push_back(&item);
  // Sorts pointers, so no metadata value is copied and the index keeps its own order.
  std::sort(items.begin(), items.end(),
            [](const auto* a, const auto* b) { return a->key < b->key; });
  base::JsonObject metadata;
  for (const gguf::GGUFMetadata* item : items) {
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          // An item without a held value is left out of the manifest altogether, not written as
          // null.
          if constexpr (std::is_same_v<T, std::monostate>) {
            return;
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            // Unsigned and signed integers take separate branches, so an unsigned value above the
            // signed 64-bit maximum is not forced through a signed type.
            metadata.insert_or_assign(item->key,
                                      base::Json(static_cast<unsigned long long>(value)));
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            metadata.insert_or_assign(item->key, base::Json(static_cast<long long>(value)));
          } else {
            // Floats stay floats (written "100.0"), so that they read back as floats.
            metadata.insert_or_assign(item->key, base::Json(value));
          }
        },
        item->value);
  }
  base::JsonObject out;
  out.insert_or_assign("version", base::Json(static_cast<long long>(index.version)));
  out.insert_or_assign("endian", base::Json(index.endian));
  out.insert_or_assign("alignment", base::Json(static_cast<unsigned long long>(index.alignment)));
  out.insert_or_assign("data_offset",
                       base::Json(static_cast<unsigned long long>(index.data_offset)));
  out.insert_or_assign("tensor_count",
                       base::Json(static_cast<unsigned long long>(index.tensors.size())));
  out.insert_or_assign("metadata", base::Json(std::move(metadata)));
  return base::Json(std::move(out));
}

// Records where a range lies and what it is; a null `tensor` marks bytes between or around
// tensors. How the range is stored (transform, object, source) is not set here.
base::Json component_entry(std::uint64_t offset, std::uint64_t length,
                           const gguf::GGUFTensor* tensor) {
  base::JsonObject out;
  out.insert_or_assign("offset", base::Json(static_cast<unsigned long long>(offset)));
  out.insert_or_assign("length", base::Json(static_cast<unsigned long long>(length)));
  out.insert_or_assign("kind", base::Json(tensor != nullptr ? "tensor" : "framing"));
  if (tensor != nullptr) {
    out.insert_or_assign("tensor", base::Json(tensor->name));
    out.insert_or_assign("type_id", base::Json(static_cast<long long>(tensor->type_id)));
    out.insert_or_assign("dtype", base::Json(tensor->dtype));
    base::JsonArray shape;
    for (std::uint64_t dimension : tensor->shape) {
      shape.emplace_back(static_cast<unsigned long long>(dimension));
    }
    out.insert_or_assign("shape", base::Json(std::move(shape)));
  }
  return base::Json(std::move(out));
}

// Entry of a plain family, where one member is one file. Only the last path component is kept, so
// the source folder does not enter the archive.
base::Json member_entry(const std::string& label, const gguf::GGUFIndex& index,
                        const std::string& file_digest, base::JsonArray components) {
  base::JsonObject out;
  out.insert_or_assign("label", base::Json(label));
  out.insert_or_assign("filename", base::Json(index.path.filename().string()));
  out.insert_or_assign("size", base::Json(static_cast<unsigned long long>(index.file_size)));
  out.insert_or_assign("sha256", base::Json(file_digest));
  out.insert_or_assign("index", serialize_gguf_index(index));
  out.insert_or_assign("components", base::Json(std::move(components)));
  return base::Json(std::move(out));
}

// Bundle counterpart of member_entry: it has "kind" in place of "label", since there the label
// belongs to the member that holds the files.
base::Json gguf_file_entry(const gguf::GGUFIndex& index, const std::string& file_digest,
                           base::JsonArray components) {
  base::JsonObject out;
  out.insert_or_assign("kind", base::Json("gguf"));
  out.insert_or_assign("filename", base::Json(index.path.filename().string()));
  out.insert_or_assign("size", base::Json(static_cast<unsigned long long>(index.file_size)));
  out.insert_or_assign("sha256", base::Json(file_digest));
  out.insert_or_assign("index", serialize_gguf_index(index));
  out.insert_or_assign("components", base::Json(std::move(components)));
  return base::Json(std::move(out));
}

// Describes a file that is stored whole, so it has one component and no "index". Both digests come
// from the caller; only the size is read here.
base::Json auxiliary_file_entry(const std::filesystem::path& path, const std::string& file_digest,
                                const std::string& object_digest, bool exact_reuse) {
  // lstat does not follow a symbolic link, so for a link the size would be that of the link
  // itself.
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  if (!status) base::throw_system_error(ENOENT, "cannot stat", path);
  base::JsonObject component;
  // The single component starts at 0 and has the file's full size, so it covers the file without a
  // gap.
  component.insert_or_assign("offset", base::Json(0));
  component.insert_or_assign("length", base::Json(static_cast<unsigned long long>(status->size)));
  component.insert_or_assign("kind", base::Json("auxiliary"));
  component.insert_or_assign("transform", base::Json("object"));
  component.insert_or_assign("object", base::Json(object_digest));
  component.insert_or_assign("source", base::Json(exact_reuse ? "exact-reuse-file" : "auxiliary"));
  base::JsonArray components;
  components.emplace_back(std::move(component));
  base::JsonObject out;
  out.insert_or_assign("kind", base::Json("auxiliary"));
  out.insert_or_assign("filename", base::Json(path.filename().string()));
  out.insert_or_assign("size", base::Json(static_cast<unsigned long long>(status->size)));
  out.insert_or_assign("sha256", base::Json(file_digest));
  out.insert_or_assign("components", base::Json(std::move(components)));
  return base::Json(std::move(out));
}

// Hashes a reduced list, so the result depends on the names, kinds, sizes, digests and order of
// the files, but not on how their components are stored.
std::string compute_bundle_sha256(const base::JsonArray& files) {
  base::JsonArray listed;
  for (const base::Json& file : files) {
    base::JsonObject entry;
    for (const char* key : {"filename", "kind", "size", "sha256"}) {
      const base::Json* value = field(file, key);
      // An absent field still gets its key, with an empty value, so each listed entry has the same
      // four keys.
      entry.insert_or_assign(key, value != nullptr ? *value : base::Json());
    }
    listed.emplace_back(std::move(entry));
  }
  base::JsonObject document;
  document.insert_or_assign("files", base::Json(std::move(listed)));
  // The canonical text form is needed because the digest is taken over text: equal content must
  // give equal bytes.
  return format::sha256_bytes(format::canonical_json(base::Json(std::move(document))));
}

// Takes no input, so each call gives the same block. The source and target types are the pairs the
// corrections are made for.
base::Json predictor_block() {
  base::JsonObject out;
  out.insert_or_assign("id", base::Json(PREDICTOR));
  out.insert_or_assign("source", base::Json("Q8_0"));
  base::JsonArray targets;
  targets.emplace_back("Q5_0");
  targets.emplace_back("Q5_1");
  out.insert_or_assign("targets", base::Json(std::move(targets)));
  out.insert_or_assign("maximum_depth", base::Json(1));
  return base::Json(std::move(out));
}

}  // namespace detail
}  // namespace vellox::gguf_family
