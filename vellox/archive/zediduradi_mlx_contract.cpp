/*
 * Validates the manifest extension of a directory envelope against the manifest's file entries,
 * and computes the digest that seals it. The two public wrappers only choose a contract; one
 * shared validator does the work. It checks the extension's shape, its contract fields, the source
 * accounting and the directories, then walks the files once, matching each to the archive member
 * that must hold it. Totals, tree digest and seal are compared at the end. The order matters,
 * because later steps read members that earlier ones have shown to be present and of the right
 * type. The lookup tables borrow text from both JSON values, which must stay unchanged during the
 * call.
 */
#include "vellox/archive/zediduradi_mlx_contract.hpp"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/bytes.hpp"
#include "base/json_checks.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/archive/zediduradi_contract.hpp"

namespace vellox::zediduradi_mlx_bundle {
namespace {

using base::has_exactly_keys;
using base::is_integer_at_least;
using base::is_text;
using base::Json;
using base::number_equals;
using errors::FormatError;

// Octal, 4095 in decimal: the twelve low bits of a file mode.
constexpr std::int64_t MAX_MODE = 07777;

// A null pointer stands for a missing member and gives false, so the result of find() can be
// passed straight in. Modes are plain JSON integers: 0644 is stored as 420. An integer too large
// for 64 bits yields no value and is refused as well.
bool is_mode(const Json* value) {
  if (value == nullptr || !value->is_integer()) return false;
  const auto small = value->to_int64();
  return small && *small >= 0 && *small <= MAX_MODE;
}

// A missing member counts as unequal, so a manifest entry without a size or digest is refused
// instead of being read through a null pointer.
bool equals(const Json* value, const Json& expected) {
  return value != nullptr && *value == expected;
}

// Sum of the files' sizes, exact at any size: in 64 bits while it fits, beyond that as decimal
// digits, least significant first, added in place so that a hostile mix of one huge and many
// small sizes still costs time linear in the digits read.
class ByteTotal {
 public:
  // An empty digits_ means that the sum still fits 64 bits. The switch to digits happens once and
  // is never undone. Adding 1 to 18446744073709551615 overflows, so the old sum is written out in
  // reverse and the addition then gives 18446744073709551616.
  void add(const Json& size) {  // a non-negative integer
    if (digits_.empty()) {
      std::uint64_t sum = 0;
      const auto small = size.to_uint64();
      if (small && !base::add_overflows(value_, *small, sum)) {
        value_ = sum;
        return;
      }
      // value_ still holds the sum before this size, because it is replaced only when the addition
      // fits. Even a sum of 0 becomes "0", so digits_ is not empty from here on.
      digits_ = std::to_string(value_);
      std::reverse(digits_.begin(), digits_.end());
    }
    const std::string text = size.integer_text();
    // The highest digit is at the back, so padding there adds leading zeros and leaves the value
    // as it was. The loop below can then index digits_ for every digit of the text.
    if (digits_.size() < text.size()) digits_.resize(text.size(), '0');
    int carry = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
      const int digit = (digits_[i] - '0') + (text[text.size() - 1 - i] - '0') + carry;
      digits_[i] = static_cast<char>('0' + digit % 10);
      carry = digit / 10;
    }
    // Stops as soon as the carry is gone, so adding a small size to a very long total usually
    // touches only its lowest digits.
    for (; carry != 0 && i < digits_.size(); ++i) {
      const int digit = (digits_[i] - '0') + carry;
      digits_[i] = static_cast<char>('0' + digit % 10);
      carry = digit / 10;
    }
    // A carry is at most 1, since 9 + 9 + 1 is 19. In short numbers, "999" plus 1 turns into "000"
    // with a carry left over, and the appended digit makes it "0001", which is 1000 read
    // backwards.
    if (carry != 0) digits_.push_back('1');
  }

  bool equals(const Json& total) const {
    // A total that does not fit 64 bits gives an empty optional, which equals no number.
    if (digits_.empty()) return total.to_uint64() == value_;
    if (!total.is_integer()) return false;
    const std::string text = total.integer_text();
    // The form with both end iterators also compares the lengths, so a total that matches only in
    // its low digits is not accepted.
    return std::equal(text.rbegin(), text.rend(), digits_.begin(), digits_.end());
  }

 private:
  // No longer updated once digits_ is in use.
  std::uint64_t value_ = 0;
  std::string digits_;  // in use once the sum has left 64 bits
};

// Writes the path with forward slashes on every platform. Callers compare the result with the
// stored text to refuse a path that does not come back exactly as it was written.
std::string joined(const std::filesystem::path& path) { return path.generic_string(); }

// Must run first: the later checks fetch these members with at() and count on finding them.
void check_shape(const Json& extension) {
  if (!has_exactly_keys(extension,
                        {"format", "version", "method", "label", "archive_root", "self_contained",
                         "required_parents", "source", "contract_sha256"})) {
    throw FormatError("zediduradi MLX envelope metadata is malformed");
  }
}

// Each type test stands before the access that needs it, so a label that is a number or parents
// given as null end in the FormatError. An unsafe label shares this message, unlike in the
// single-file envelope, where it has its own.
void check_contract(const Json& extension, const detail::EnvelopeContract& contract) {
  const Json& self_contained = extension.at("self_contained");
  const Json& parents = extension.at("required_parents");
  const Json& label = extension.at("label");
  if (!is_text(extension.find("format"), contract.format) ||
      !number_equals(extension.find("version"), VERSION) ||
      !is_text(extension.find("method"), contract.method) ||
      !is_text(extension.find("archive_root"), ARCHIVE_ROOT) ||
      !(self_contained.is_bool() && self_contained.as_bool()) ||
      !(parents.is_array() && parents.size() == 0) || !label.is_string() ||
      !zediduradi_contract::is_safe_label(label.as_string_view())) {
    throw FormatError("zediduradi MLX envelope contract is unsupported");
  }
}

// The folder must hold at least one file, while the list of directories may be empty. The byte
// total and tree digest are checked only for their form here; their values are compared after the
// files have been walked.
void check_source_accounting(const Json& source) {
  if (!has_exactly_keys(source,
                        {"directories", "files", "files_count", "logical_bytes", "tree_sha256"})) {
    throw FormatError("zediduradi MLX source descriptor is malformed");
  }
  const Json& files = source.at("files");
  if (!source.at("directories").is_array() || !files.is_array() || files.size() == 0 ||
      !number_equals(source.find("files_count"), files.size()) ||
      !is_integer_at_least(source.find("logical_bytes"), 0) ||
      !format::is_digest(source.at("tree_sha256"))) {
    throw FormatError("zediduradi MLX source accounting is malformed");
  }
}

void check_directories(const Json& directories) {
  std::unordered_set<std::string_view> directory_paths;
  directory_paths.reserve(directories.size());
  for (const Json& directory : directories.as_array()) {
    const Json* path = directory.find("path");
    // The key check comes before path is dereferenced, because find() gives null when the member
    // is missing.
    if (!has_exactly_keys(directory, {"path", "mode"}) || !path->is_string() ||
        !is_mode(directory.find("mode"))) {
      throw FormatError("zediduradi MLX directory descriptor is malformed");
    }
    const std::string& text = path->as_string();
    // An unsafe or reserved path throws inside relative_member_path. This condition adds two
    // refusals: a path whose text changes on the way through, and one already listed.
    if (joined(relative_member_path(text)) != text || !directory_paths.insert(text).second) {
      throw FormatError("zediduradi MLX directory paths are invalid");
    }
  }
}

// The manifest's file entries by path. A file entry without a text path cannot be any declared
// member, so it is remembered as one more undeclared file.
struct ManifestFiles {
  std::unordered_map<std::string_view, const Json*> by_path;
  bool unnamed = false;
};

ManifestFiles manifest_files(const Json& entries) {
  ManifestFiles files;
  // An empty table makes the first declared file fail as not found, so no separate error is needed
  // here.
  if (!entries.is_array()) return files;
  files.by_path.reserve(entries.size());
  for (const Json& entry : entries.as_array()) {
    if (!is_text(entry.find("type"), "file")) continue;
    const Json* path = entry.find("path");
    if (path == nullptr || !path->is_string()) {
      files.unnamed = true;
      continue;
    }
    // If two entries share a path, the later one is kept and the path counts once.
    files.by_path.insert_or_assign(path->as_string(), &entry);
  }
  return files;
}

// Storage only has to be an object here; storage_member checks its contents. The mode is not
// compared with the manifest, but it enters the tree digest.
void check_file_descriptor(const Json& file) {
  if (!has_exactly_keys(file, {"path", "mode", "size", "sha256", "storage"}) ||
      !file.at("path").is_string() || !is_integer_at_least(file.find("size"), 0) ||
      !is_mode(file.find("mode")) || !format::is_digest(file.at("sha256")) ||
      !file.at("storage").is_object()) {
    throw FormatError("zediduradi MLX file descriptor is malformed");
  }
}

// Where the container must hold one file of the folder, and what that member must be.
struct ExpectedMember {
  // The path is owned because raw members build it anew. The two pointers refer into the file
  // descriptor and stay valid only as long as the extension does.
  std::string path;
  const Json* size;
  const Json* sha256;
  bool encoded;
};

// For raw storage the member is the file itself: "a/b.txt" must lie at "model/a/b.txt" with the
// source's size and digest. For encoded storage the payload's own "bytes" and "sha256" are
// expected, since its content differs from the source. Call check_file_descriptor first, as the
// path and storage are read without further tests.
ExpectedMember storage_member(const Json& file) {
  const std::string& path = file.at("path").as_string();
  const Json& storage = file.at("storage");
  const Json* kind = storage.find("kind");
  if (is_text(kind, "raw")) {
    std::string member = std::string(ARCHIVE_ROOT) + "/" + path;
    if (!has_exactly_keys(storage, {"kind", "entry"}) || !is_text(storage.find("entry"), member)) {
      throw FormatError("zediduradi MLX raw storage is malformed");
    }
    return {std::move(member), file.find("size"), file.find("sha256"), false};
  }
  if (is_text(kind, "zediduradi")) {
    if (!has_exactly_keys(storage, {"kind", "entry", "container", "format", "magic", "version",
                                    "bytes", "sha256"})) {
      throw FormatError("zediduradi MLX encoded storage is malformed");
    }
    const auto malformed = [] {
      return FormatError("zediduradi MLX payload descriptor is malformed");
    };
    const Json& entry = storage.at("entry");
    if (!entry.is_string() || !entry.as_string_view().starts_with(PAYLOAD_ENTRY_PREFIX)) {
      throw malformed();
    }
    // The prefix alone does not settle the rest of the path, so the whole entry goes through the
    // member-path rules and must keep its exact spelling.
    if (joined(format::validate_member_path(entry.as_string_view())) != entry.as_string()) {
      throw malformed();
    }
    // The container must be "safetensors" under both contracts, MLX included.
    if (!is_text(storage.find("container"), "safetensors") ||
        !is_text(storage.find("format"), zediduradi_contract::ZEDIDURADI_SUBFORMAT) ||
        !is_text(storage.find("magic"), zediduradi_contract::ZEDIDURADI_MAGIC) ||
        !number_equals(storage.find("version"),
                       zediduradi_contract::ZEDIDURADI_SUBFORMAT_VERSION) ||
        // An empty payload cannot hold even the magic.
        !is_integer_at_least(storage.find("bytes"), 1) ||
        !format::is_digest(storage.at("sha256"))) {
      throw malformed();
    }
    return {entry.as_string(), storage.find("bytes"), storage.find("sha256"), true};
  }
  // A storage object without a "kind" ends here too.
  throw FormatError("zediduradi MLX storage kind is unsupported");
}

// The digest over the tree as the folder held it: directories as stored, files without their
// storage, both in stored order.
std::string tree_sha256(const Json& source) {
  // Storage is left out so that the digest depends on the folder alone: keeping a file raw or
  // encoded gives the same tree digest, though the seal differs.
  base::JsonArray files;
  files.reserve(source.at("files").size());
  for (const Json& file : source.at("files").as_array()) {
    files.emplace_back(base::JsonObject{{"path", file.at("path")},
                                        {"size", file.at("size")},
                                        {"mode", file.at("mode")},
                                        {"sha256", file.at("sha256")}});
  }
  const Json tree(base::JsonObject{{"directories", source.at("directories")},
                                   {"files", Json(std::move(files))}});
  return format::sha256_bytes(format::canonical_json(tree));
}

}  // namespace

namespace detail {

std::string sha256(const std::filesystem::path& path) {
  return base::sha256_file_hex(path, std::size_t{8} << 20);
}

}  // namespace detail

std::filesystem::path relative_member_path(std::string_view value) {
  std::filesystem::path path = format::validate_member_path(value);
  // Guards the dereference of begin() below, which an empty path would not allow.
  if (path.empty() || path.begin() == path.end()) {
    throw errors::UnsafePathError("unsafe archive path: " + base::quoted(value));
  }
  // Only the first component matters, because payloads lie directly below the archive root:
  // ".vellox-intramodel/x" collides, "a/.vellox-intramodel" does not.
  if (path.begin()->native() == PAYLOAD_ROOT) {
    throw FormatError("MLX source path collides with reserved intramodel storage");
  }
  return path;
}

std::string directory_contract_sha256(const base::Json& extension) {
  if (!extension.is_object()) {
    throw std::invalid_argument("zediduradi MLX extension must be an object");
  }
  base::JsonObject sealed;
  sealed.reserve(extension.size());
  for (const base::JsonMember& member : extension.as_object()) {
    // Only the top-level seal is dropped; a member of that name deeper down is still hashed. The
    // tree digest is part of what is sealed.
    if (member.key != "contract_sha256") sealed.insert_or_assign(member.key, member.value);
  }
  return format::sha256_bytes(format::canonical_json(Json(std::move(sealed))));
}

void validate_zediduradi_directory_extension(const base::Json& extension, const base::Json& entries,
                                             const detail::EnvelopeContract& contract) {
  check_shape(extension);
  check_contract(extension, contract);
  const Json& source = extension.at("source");
  check_source_accounting(source);
  check_directories(source.at("directories"));

  const ManifestFiles manifest = manifest_files(entries);
  std::unordered_set<std::string_view> declared_entries;
  std::unordered_set<std::string_view> source_paths;
  const Json& files = source.at("files");
  declared_entries.reserve(files.size());
  source_paths.reserve(files.size());
  ByteTotal source_bytes;
  // Must end above zero: a folder whose files are all stored raw is refused.
  std::uint64_t zediduradi_files = 0;
  for (const Json& file : files.as_array()) {
    check_file_descriptor(file);
    const std::string& path = file.at("path").as_string();
    if (joined(relative_member_path(path)) != path || !source_paths.insert(path).second) {
      throw FormatError("zediduradi MLX source file paths are invalid");
    }
    // Counts the size of the original file, not of its payload, because "logical_bytes" describes
    // the folder as restored.
    source_bytes.add(file.at("size"));
    const ExpectedMember expected = storage_member(file);
    if (expected.encoded) ++zediduradi_files;
    const auto found = manifest.by_path.find(expected.path);
    // A member claimed by an earlier file is refused, so two source files cannot share one
    // payload.
    if (found == manifest.by_path.end() || declared_entries.count(found->first) != 0 ||
        !equals(found->second->find("size"), *expected.size) ||
        !equals(found->second->find("sha256"), *expected.sha256)) {
      throw FormatError("zediduradi MLX payload entries are inconsistent");
    }
    // Stores the table's key, whose text lives in the manifest entries. A view of expected.path
    // would dangle after this pass of the loop.
    declared_entries.insert(found->first);
  }

  const std::string tree = tree_sha256(source);
  // The seals come last, so that a wrong field is reported as itself rather than as a stale seal.
  if (zediduradi_files == 0 || !source_bytes.equals(source.at("logical_bytes")) ||
      !is_text(source.find("tree_sha256"), tree) || manifest.unnamed ||
      declared_entries.size() != manifest.by_path.size() ||
      !is_text(extension.find("contract_sha256"), directory_contract_sha256(extension))) {
    // Each claimed path is a distinct key of the manifest table, so equal counts mean that no file
    // entry is left unclaimed. Entries without a text path are not in the table and are caught by
    // the separate flag.
    throw FormatError("zediduradi MLX envelope accounting is inconsistent");
  }
}

// The contract decides only the required format and method here. Its manifest key is not read, so
// the caller must pass the extension that belongs to it.
void validate_zediduradi_mlx_extension(const base::Json& extension, const base::Json& entries) {
  validate_zediduradi_directory_extension(extension, entries, detail::MLX_CONTRACT);
}

void validate_zediduradi_safetensors_extension(const base::Json& extension,
                                               const base::Json& entries) {
  validate_zediduradi_directory_extension(extension, entries, detail::SAFETENSORS_CONTRACT);
}

}  // namespace vellox::zediduradi_mlx_bundle
