// The cross-quant manifest checks: a parsed document against the archive layout, and an open
// archive against its manifest. The checks run in a fixed order and stop at the first fault.
#include <algorithm>
#include <set>

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"

namespace vellox::mlx_cross_quant {
namespace {

using base::Json;
using base::JsonObject;
using errors::FormatError;

// Upper bound for file and folder modes: the nine permission bits. 0755 (493) passes; 01755
// (1005), which adds the sticky bit, is refused.
constexpr std::uint64_t PERMISSION_MAXIMUM = 0777;

// Yields one shared null for an absent key or a holder that is not an object, so lookups can be
// nested and the type test that follows does the refusing. Callers cannot tell an absent key from
// an explicit null.
const Json& member(const Json& object, std::string_view key) {
  static const Json null;
  const Json* found = object.is_object() ? object.find(key) : nullptr;
  return found != nullptr ? *found : null;
}

bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.as_string_view() == text;
}

std::optional<std::uint64_t> whole(const Json& value, std::uint64_t minimum = 0,
                                   std::uint64_t maximum = UINT64_MAX) {
  if (!value.is_integer()) return std::nullopt;
  const std::optional<std::uint64_t> number = value.to_uint64();
  if (!number || *number < minimum || *number > maximum) return std::nullopt;
  return number;
}

bool names_payload(const Json& value, const JsonObject& payloads) {
  return value.is_string() && payloads.contains(value.as_string_view());
}

// The last component of a POSIX path text, as a path library names it.
std::string final_component(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  // Trailing slashes are gone by now, so "a/b//" gives "b", while "/" and "." both give an empty
  // text. The manifest check compares the result with its input, which is how "." is refused as a
  // directory name.
  const std::size_t slash = text.rfind('/');
  std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  return name == "." ? std::string() : std::string(name);
}

// Folder records of a member's tree listing: each with a mode a restore may give a folder.
bool folder_modes_valid(const Json& source) {
  // The listing is optional: absent or null passes, and so does an empty array.
  const Json& directories = member(source, "directories");
  if (directories.is_null()) return true;
  if (!directories.is_array()) return false;
  return std::all_of(directories.as_array().begin(), directories.as_array().end(),
                     [](const Json& record) {
                       return record.is_object() &&
                              whole(member(record, "mode"), 0, PERMISSION_MAXIMUM).has_value();
                     });
}

}  // namespace

namespace detail {

// The names are those of the tensors in the same file, held as written JSON with quotes included.
// A child_bits or group_size of 0 means the manifest gave no usable value, which only the affine
// weight encoding refuses.
void validate_tensor_contract(const Json& tensor, const std::vector<std::string>& names,
                              const JsonObject& payloads, unsigned child_bits,
                              std::uint64_t group_size) {
  const std::optional<std::uint64_t> size = whole(member(tensor, "size"));
  const std::optional<std::uint64_t> rows = whole(member(tensor, "rows"), 1);
  // row_bytes may be 0 while rows starts at 1, so an empty tensor can be declared as 1 row of 0
  // bytes with size 0.
  const std::optional<std::uint64_t> row_bytes =
      whole(member(tensor, "row_bytes"), 0, MAX_ROW_BYTES);
  std::uint64_t product = 0;
  // The optionals are tested before the product dereferences them, so this order must stay. The
  // product must match size exactly: 4 rows of 64 bytes need size 256, and a product beyond 64
  // bits is refused instead of wrapping.
  if (!tensor.is_object() || !member(tensor, "name").is_string() ||
      !member(tensor, "dtype").is_string() || !member(tensor, "shape").is_array() || !size ||
      !format::is_digest(member(tensor, "sha256")) || !rows || !row_bytes ||
      base::mul_overflows(*rows, *row_bytes, product) || product != *size) {
    throw FormatError("MLX cross-quant tensor contract is malformed");
  }
  const Json& encoding = member(tensor, "encoding");
  const bool parent_tensor = is_text(encoding, "parent-tensor");
  const bool weight = is_text(encoding, "affine-code-correction-zigzag-i8");
  const bool ratio = is_text(encoding, "affine-ratio-xor");
  const bool raw = is_text(encoding, "raw-zlib");
  if (!parent_tensor && !weight && !ratio && !raw) {
    throw FormatError("MLX cross-quant tensor encoding is unsupported");
  }
  if ((weight || ratio || raw) && !names_payload(member(tensor, "payload"), payloads)) {
    throw FormatError("MLX cross-quant tensor payload is unknown");
  }
  if (weight) {
    // The key's value is written as JSON to match the form of the names. A missing key becomes
    // null, which the caller has already refused as a tensor name, so an absent dependency cannot
    // match.
    const auto known = [&](std::string_view key) {
      return std::find(names.begin(), names.end(), base::write_json(member(tensor, key))) !=
             names.end();
    };
    const std::optional<std::uint64_t> values = whole(member(tensor, "values_per_row"), 1);
    const std::optional<std::uint64_t> groups = whole(member(tensor, "groups_per_row"), 1);
    // The layout a restore relies on: whole groups, and whole child codes in each row.
    std::uint64_t grouped = 0;
    std::uint64_t code_bits = 0;
    // With 2 groups of 64 at 4 bits a row has 128 values and 512 bits, so row_bytes must be 64.
    // One group of 4 at 3 bits gives 12 bits, not a whole number of bytes, and is refused.
    const bool layout = values && groups && group_size != 0 && child_bits != 0 &&
                        !base::mul_overflows(*groups, group_size, grouped) && grouped == *values &&
                        !base::mul_overflows(*values, child_bits, code_bits) &&
                        code_bits % 8 == 0 && code_bits / 8 == *row_bytes;
    if (!known("scale_tensor") || !known("bias_tensor") || !layout) {
      throw FormatError("MLX cross-quant weight dependencies are malformed");
    }
  }
}

}  // namespace detail

// Returns its own argument by reference, so the manifest must outlive the use of the result.
// Payload records are checked before the files and tensors that name them, so there a key found in
// the table is enough.
const Json& validate_cross_quant_manifest(const Json& manifest) {
  if (!manifest.is_object()) throw FormatError("MLX cross-quant manifest must be an object");
  const Json& format_tag = member(manifest, "format");
  if (is_text(format_tag, BENCHMARK_FORMAT)) {
    throw FormatError("benchmark MLX cross-quant archives are not product archives");
  }
  const Json& version = member(manifest, "version");
  if (!is_text(format_tag, FORMAT) || !version.is_integer() || version.to_int64() != VERSION) {
    throw FormatError("unsupported MLX cross-quant format or version");
  }
  // The digest is recomputed from the manifest and compared as text, so a missing or non-string
  // contract_sha256 also ends here as an IntegrityError, not a FormatError.
  if (!is_text(member(manifest, "contract_sha256"), detail::contract_sha256(manifest))) {
    throw errors::IntegrityError("MLX cross-quant contract fails SHA-256 verification");
  }
  if (!is_text(member(manifest, "recipe_sha256"), detail::recipe_sha256(manifest))) {
    throw errors::IntegrityError("MLX cross-quant recipe fails SHA-256 verification");
  }
  const Json& parent = member(manifest, "parent");
  const Json& child = member(manifest, "child");
  const Json& payload_table = member(manifest, "payloads");
  if (!parent.is_object() || !child.is_object() || !payload_table.is_object() ||
      payload_table.as_object().size() > format::MAX_ENTRIES) {
    throw FormatError("MLX cross-quant contract is malformed");
  }
  for (const Json* section : {&parent, &child}) {
    const Json& label = member(*section, "label");
    const Json& directory_name = member(*section, "directory_name");
    const bool named = directory_name.is_string() &&
                       directory_name.as_string().find('/') == std::string::npos &&
                       final_component(directory_name.as_string()) == directory_name.as_string();
    const bool folders = section != &child || folder_modes_valid(member(*section, "source"));
    if (!label.is_string() || label.as_string().empty() || !named ||
        !member(*section, "source").is_object() || !folders) {
      throw FormatError("MLX cross-quant member is malformed");
    }
  }
  // A restore picks the member by label and tests the child first, so a shared label would leave
  // the parent out of reach.
  if (member(parent, "label") == member(child, "label")) {
    throw FormatError("MLX cross-quant member labels must be unique");
  }
  const Json& archive = member(parent, "archive");
  if (!archive.is_object() || !is_text(member(archive, "path"), PARENT_ARCHIVE_NAME) ||
      !whole(member(archive, "size"), 1) || !format::is_digest(member(archive, "sha256"))) {
    throw FormatError("MLX cross-quant parent archive contract is malformed");
  }
  const JsonObject& payloads = payload_table.as_object();
  std::uint64_t total = 0;
  // The key fixes the rest of the identity: it must be a digest, equal stored_sha256 and give the
  // path. Key K can only mean payloads/K.zlib, so two different keys cannot claim one archive
  // entry.
  for (const base::JsonMember& entry : payloads) {
    const Json& record = entry.value;
    const std::string identifier(entry.key);
    if (!format::is_digest(identifier) || !record.is_object() ||
        !is_text(member(record, "stored_sha256"), identifier) ||
        !is_text(member(record, "codec"), "zlib") ||
        !is_text(member(record, "path"), "payloads/" + identifier + ".zlib") ||
        !whole(member(record, "raw_size"), 0, format::MAX_TOTAL_RAW_SIZE) ||
        !whole(member(record, "stored_size"), 0, format::MAX_TOTAL_RAW_SIZE) ||
        !format::is_digest(member(record, "raw_sha256"))) {
      throw FormatError("MLX cross-quant payload contract is malformed");
    }
    // The dereference relies on the raw_size check just above. Total and addend are each at most
    // MAX_TOTAL_RAW_SIZE here, so testing after each step keeps the sum within twice that limit,
    // where a single test after the loop could meet a wrapped total.
    total += *member(record, "raw_size").to_uint64();
    if (total > format::MAX_TOTAL_RAW_SIZE) {
      throw FormatError("MLX cross-quant payloads exceed the safety limit");
    }
  }
  const Json& files = member(child, "files");
  if (!files.is_array() || files.as_array().empty() ||
      files.as_array().size() > format::MAX_ENTRIES) {
    throw FormatError("MLX cross-quant child file contracts are malformed");
  }
  const Json& quantization = member(child, "quantization");
  // A missing or out-of-range value becomes 0 instead of an error, as bits of 17 would.
  // validate_tensor_contract then refuses it for affine weights, so a child without such tensors
  // passes with no quantization section.
  const unsigned child_bits =
      static_cast<unsigned>(whole(member(quantization, "bits"), 1, 16).value_or(0));
  const std::uint64_t group_size = whole(member(quantization, "group_size"), 1).value_or(0);
  std::set<std::string> seen;
  for (const Json& file : files.as_array()) {
    if (!file.is_object() || !member(file, "path").is_string()) {
      throw FormatError("MLX cross-quant child file contract is malformed");
    }
    const std::string& path = member(file, "path").as_string();
    format::validate_member_path(path);
    if (!seen.insert(path).second) throw FormatError("MLX cross-quant child repeats a file");
    const Json& encoding = member(file, "encoding");
    const bool shard = is_text(encoding, "safetensors-cross-quant");
    if (!whole(member(file, "size")) || !format::is_digest(member(file, "sha256")) ||
        !whole(member(file, "mode"), 0, PERMISSION_MAXIMUM) ||
        (!shard && !is_text(encoding, "parent-file") && !is_text(encoding, "raw-zlib"))) {
      throw FormatError("MLX cross-quant child file metadata is invalid");
    }
    if (is_text(encoding, "raw-zlib") && !names_payload(member(file, "payload"), payloads)) {
      throw FormatError("MLX cross-quant child references an unknown payload");
    }
    if (!shard) continue;
    if (!names_payload(member(file, "header_payload"), payloads)) {
      throw FormatError("MLX cross-quant header payload is unknown");
    }
    const Json& tensors = member(file, "tensors");
    if (!tensors.is_array() || tensors.as_array().empty()) {
      throw FormatError("MLX cross-quant Safetensors contract is empty");
    }
    // Names are gathered for the whole file before any tensor contract is checked, so a weight may
    // refer to a scale or bias tensor that comes later in the array, but not to one in another
    // file.
    std::set<std::string> name_set;
    for (const Json& tensor : tensors.as_array()) {
      const Json& name = member(tensor, "name");
      if (!tensor.is_object() || name.is_array() || name.is_object()) {
        throw FormatError("MLX cross-quant tensor contract is malformed");
      }
      name_set.insert(base::write_json(name));
    }
    // A repeat shrinks the set: names w, w, b give 2 entries for 3 tensors. The bare text null
    // stands for a missing name; a tensor really called "null" is written with quotes and passes.
    if (name_set.size() < tensors.as_array().size() || name_set.contains("null")) {
      throw FormatError("MLX cross-quant tensor names are invalid");
    }
    const std::vector<std::string> names(name_set.begin(), name_set.end());
    for (const Json& tensor : tensors.as_array()) {
      detail::validate_tensor_contract(tensor, names, payloads, child_bits, group_size);
    }
  }
  return manifest;
}

// Needs a manifest that validate_cross_quant_manifest has accepted, since the fields are read here
// without type checks of their own.
std::vector<std::string> expected_archive_entries(const Json& manifest) {
  std::vector<std::string> payloads;
  for (const base::JsonMember& entry : manifest.at("payloads").as_object()) {
    payloads.push_back(entry.value.at("path").as_string());
  }
  std::sort(payloads.begin(), payloads.end());
  std::vector<std::string> out{std::string(MANIFEST_NAME),
                               manifest.at("parent").at("archive").at("path").as_string()};
  out.insert(out.end(), payloads.begin(), payloads.end());
  return out;
}

Json read_archive_manifest(const base::ZipReader& archive) {
  std::set<std::string> names;
  for (const base::ZipEntry& entry : archive.entries()) {
    // Duplicates are refused first because the comparison of name sets further down would not
    // notice a second entry of the same name.
    if (!names.insert(entry.name).second) {
      throw FormatError("MLX cross-quant archive contains duplicate entries");
    }
  }
  const base::ZipEntry* entry = archive.find(MANIFEST_NAME);
  if (entry == nullptr) throw FormatError("MLX cross-quant manifest is missing");
  // Method 0 is a stored ZIP entry. The declared size is bounded before the read, so an oversized
  // manifest is refused without loading it.
  if (entry->method != 0 || entry->uncompressed_size == 0 ||
      entry->uncompressed_size > format::MAX_MANIFEST_SIZE) {
    throw FormatError("MLX cross-quant manifest entry violates limits");
  }
  const base::Bytes bytes = archive.read(*entry, format::MAX_MANIFEST_SIZE);
  Json manifest;
  try {
    manifest = detail::parse_json_strict(base::as_chars(bytes));
  } catch (const base::JsonParseError&) {
    std::throw_with_nested(FormatError("MLX cross-quant manifest is invalid"));
  }
  validate_cross_quant_manifest(manifest);
  const std::vector<std::string> expected = expected_archive_entries(manifest);
  // Set equality works in both directions: a declared entry that is missing fails as well as an
  // extra one. It also means that the lookups in the loop below find their entries.
  if (std::set<std::string>(expected.begin(), expected.end()) != names) {
    throw FormatError("MLX cross-quant archive contains undeclared entries");
  }
  for (const std::string& name : expected) {
    if (archive.find(name)->method != 0) {
      throw FormatError("MLX cross-quant ZIP-level compression is forbidden");
    }
  }
  return manifest;
}

}  // namespace vellox::mlx_cross_quant
