// The acceptance tests of both manifest forms. Each stops at the first failing check with that
// check's fixed message; sums are held with an overflow mark, so no check passes on a wrapped
// value.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/gguf_family/internal.hpp"

namespace vellox::gguf_family {

using base::Json;
using detail::field;
using detail::integer;
using errors::FormatError;

namespace {

// A running sum that remembers an overflow: an overflowed sum equals no stored total.
struct Sum {
  // Holds the sum modulo 2^64; it means something only while the overflow mark is unset.
  std::uint64_t value = 0;
  bool overflow = false;
  void add(std::uint64_t more) {
    // The test is made before adding, and the subtraction cannot wrap. With value at UINT64_MAX -
    // 1, adding 3 finds 3 > 1 and sets the mark, though value itself wraps to 1. The mark is never
    // cleared.
    if (more > UINT64_MAX - value) overflow = true;
    value += more;
  }
  bool equals(std::uint64_t other) const { return !overflow && value == other; }
};

// Accepts a null pointer and a value of another type, answering false for both, so the result of a
// field lookup can be passed in without a check of its own.
bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string_view() == text;
}

bool is_string(const Json* value) { return value != nullptr && value->is_string(); }

// The form's version: an integer only, since every reader branches on it as one.
bool version_is(const Json* value, std::int64_t number) {
  return value != nullptr && value->is_integer() && value->to_int64() == number;
}

// Numeric equality with an integer, as the writers' documents compare: 2 and 2.0, not true.
bool number_equals(const Json* value, std::int64_t number) {
  if (value == nullptr) return false;
  if (value->is_integer()) return value->to_int64() == number;
  if (value->is_float()) return value->as_float() == static_cast<double>(number);
  return false;
}

// A bare file name that a restore may join to its folder: no "/", not "." or "..", and no NUL or
// other control character (names that would escape the folder or confuse a terminal).
bool is_safe_filename(const Json* value) {
  if (!is_string(value)) return false;
  const std::string_view name = value->as_string_view();
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    // Plain char may be signed. Without the cast a UTF-8 byte such as 0xC3 would be negative,
    // compare below 0x20 and get a legitimate non-ASCII name refused.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// The type is tested before the text is read, so a missing or non-string value is false instead of
// an error. The digest test below works the same way.
bool is_label_value(const Json* value) { return is_string(value) && is_label(value->as_string()); }
bool is_digest_value(const Json* value) {
  return is_string(value) && is_digest(value->as_string());
}

bool is_positive_integer(const Json& value) {
  if (!value.is_integer()) return false;
  // Zero fits here and is refused by the comparison.
  if (const auto number = value.to_uint64()) return *number >= 1;
  // Integers too large for 64 bits are kept as text, so only the sign is left to test: a huge
  // positive dimension passes, a huge negative one does not, and neither does a small negative
  // one, which is not a big integer.
  return value.is_big_integer() && value.integer_text().front() != '-';
}

// An empty shape is refused, so a tensor without dimensions cannot be described. There is no upper
// bound on a dimension and no product is formed, so nothing can overflow here.
bool valid_shape(const Json* shape) {
  if (shape == nullptr || !shape->is_array() || shape->as_array().empty()) return false;
  for (const Json& dimension : shape->as_array()) {
    if (!is_positive_integer(dimension)) return false;
  }
  return true;
}

// Equal counts together with every name found leave no room for an extra key. Callers rely on
// this: once it has returned true, they dereference the named fields without testing for null,
// though the type of each value still has to be checked.
bool has_exactly(const Json& object, std::initializer_list<std::string_view> names) {
  if (!object.is_object() || object.size() != names.size()) return false;
  for (std::string_view name : names) {
    if (object.find(name) == nullptr) return false;
  }
  return true;
}

// Callers must have established that the value is an array. The result is compared with the tensor
// count that the index declares.
std::uint64_t tensor_components(const Json& components) {
  std::uint64_t count = 0;
  for (const Json& component : components.as_array()) {
    if (is_text(field(component, "kind"), "tensor")) ++count;
  }
  return count;
}

// The child length that predicting a base of `base_length` Q8_0 bytes gives, as predicted_size.
std::uint64_t predicted_length(std::uint64_t base_length, std::string_view dtype) {
  // A Q8_0 block takes 34 bytes, a Q5_0 block 22 and a Q5_1 block 24. A base of 68 bytes is two
  // blocks and gives 44 or 48.
  if (base_length % 34 != 0) throw FormatError("Q8_0 byte length is not block aligned");
  // Dividing first keeps the product below the base length, so it cannot overflow. Every type
  // other than Q5_0 is treated as Q5_1, which is why callers test is_child_type before they come
  // here.
  return base_length / 34 * (dtype == "Q5_0" ? 22 : 24);
}

bool is_child_type(const Json* dtype) { return is_text(dtype, "Q5_0") || is_text(dtype, "Q5_1"); }

std::string quoted_label(const Json& label) { return "'" + label.as_string() + "'"; }

}  // namespace

// Works in passes that build on one another: the top-level shape, the object table, every member's
// layout, then the links from predicted tensors to the parent, and at the end the reference count
// and the totals. The later passes read fields without checks because the earlier ones proved
// them. Keys this plain form does not know are ignored, whereas the bundle form refuses them in
// most places.
void validate_manifest(const Json& manifest) {
  const Json* format_name = field(manifest, "format");
  const Json* version = field(manifest, "version");
  // The bundle form shares the format name and differs in its version, so it has to be picked out
  // before the plain version test, which would refuse it.
  if (is_text(format_name, FORMAT_NAME) && version_is(version, BUNDLE_FORMAT_VERSION)) {
    validate_gguf_bundle_family_manifest(manifest);
    return;
  }
  if (!is_text(format_name, FORMAT_NAME) || !version_is(version, FORMAT_VERSION)) {
    throw FormatError("unsupported GGUF family format or version");
  }

  const Json* parent = field(manifest, "parent");
  const Json* members = field(manifest, "members");
  const Json* objects = field(manifest, "objects");
  const Json* totals = field(manifest, "totals");
  const Json* predictor = field(manifest, "predictor");
  // The order of the tests matters: each pointer is tested for null, then for its type, and only
  // then is its content read. Moving a size test forward would read through a null or mistyped
  // value.
  if (!is_label_value(parent) || members == nullptr || !members->is_array() ||
      members->as_array().empty() || members->as_array().size() > MAX_MEMBERS ||
      objects == nullptr || !objects->is_object() || objects->size() > MAX_OBJECTS ||
      totals == nullptr || !totals->is_object() || predictor == nullptr ||
      !predictor->is_object() || !is_text(field(*predictor, "id"), PREDICTOR) ||
      !number_equals(field(*predictor, "maximum_depth"), 1)) {
    throw FormatError("GGUF family manifest structure is malformed");
  }
  const std::string& parent_label = parent->as_string();

  // Maps each digest to its uncompressed size. The keys are views into the manifest's own strings,
  // so the table is valid only while the manifest stays alive and unchanged.
  std::unordered_map<std::string_view, std::uint64_t> raw_sizes;
  Sum stored_payload;
  Sum object_raw;
  for (const base::JsonMember& entry : objects->as_object()) {
    const Json& metadata = entry.value;
    if (!is_digest(entry.key) || !metadata.is_object() ||
        !is_text(field(metadata, "codec"), "zlib")) {
      throw FormatError("GGUF family object metadata is malformed");
    }
    if (integer(field(metadata, "level"), "object compression level", 1) > 9) {
      throw FormatError("GGUF family object metadata is malformed");
    }
    const std::uint64_t raw = integer(field(metadata, "raw_size"), "object raw size");
    const std::uint64_t stored = integer(field(metadata, "stored_size"), "object stored size");
    // The limit applies to each object by itself. The sums over all objects have no limit here,
    // only the overflow mark.
    if (raw > format::MAX_TOTAL_RAW_SIZE || stored > format::MAX_TOTAL_RAW_SIZE) {
      throw FormatError("GGUF family object exceeds the safety limit");
    }
    stored_payload.add(stored);
    object_raw.add(raw);
    raw_sizes.emplace(entry.key, raw);
  }
  // True only if the digest is declared in the object table and its raw size is exactly the length
  // wanted. A 100-byte component naming an object of 99 raw bytes is refused, so a restore never
  // has to pad or cut an object.
  const auto object_of_length = [&](const Json* digest, std::uint64_t length) {
    if (!is_string(digest)) return false;
    const auto found = raw_sizes.find(digest->as_string_view());
    return found != raw_sizes.end() && found->second == length;
  };

  std::unordered_set<std::string> labels;
  // Collects the distinct digests in use. Two tensors sharing one object add a single entry, which
  // is what lets the size be compared with the object table later.
  std::unordered_set<std::string_view> referenced;
  Sum raw_family;
  std::uint64_t exact_reuse = 0;
  std::uint64_t predicted = 0;
  std::uint64_t fallback = 0;
  // Points into the members array and doubles as the parent's identity in the second pass, which
  // compares addresses.
  const Json* parent_member = nullptr;
  for (const Json& member : members->as_array()) {
    if (!member.is_object()) throw FormatError("GGUF family member must be an object");
    const Json* label = field(member, "label");
    const Json* filename = field(member, "filename");
    const std::uint64_t size = integer(field(member, "size"), "member size");
    const Json* sha256 = field(member, "sha256");
    const Json* index = field(member, "index");
    const Json* components = field(member, "components");
    // The duplicate test reads the label as a string, so it has to come after is_label_value has
    // accepted it.
    if (!is_label_value(label) || labels.count(label->as_string()) != 0 ||
        !is_safe_filename(filename) || !is_digest_value(sha256) || index == nullptr ||
        !index->is_object() || components == nullptr || !components->is_array()) {
      throw FormatError("GGUF family member metadata is malformed");
    }
    labels.insert(label->as_string());
    raw_family.add(size);
    if (label->as_string() == parent_label) parent_member = &member;

    // Built ahead of the checks because both groups of index tests report the same text.
    const std::string index_message =
        "GGUF family member " + quoted_label(*label) + " index is malformed";
    const Json* index_version = field(*index, "version");
    const Json* endian = field(*index, "endian");
    if (!(number_equals(index_version, 2) || number_equals(index_version, 3)) ||
        !(is_text(endian, "little") || is_text(endian, "big"))) {
      throw FormatError(index_message);
    }
    // The data offset may equal the member size, which leaves no room for tensor data. The
    // declared tensor count must match the components marked as tensors, so neither can be changed
    // alone.
    if (integer(field(*index, "alignment"), "member alignment", 1) > 1048576 ||
        integer(field(*index, "data_offset"), "member data offset") > size ||
        integer(field(*index, "tensor_count"), "member tensor count") !=
            tensor_components(*components) ||
        field(*index, "metadata") == nullptr || !field(*index, "metadata")->is_object()) {
      throw FormatError(index_message);
    }

    // End of the bytes covered so far. Components must cover the member from 0 to its size in
    // order, with no gap and no overlap, and the cursor never passes the size.
    std::uint64_t cursor = 0;
    std::unordered_set<std::string_view> tensor_names;
    for (const Json& component : components->as_array()) {
      if (!component.is_object()) throw FormatError("GGUF family component must be an object");
      const std::uint64_t offset = integer(field(component, "offset"), "component offset");
      const std::uint64_t length = integer(field(component, "length"), "component length");
      // Once offset equals cursor it is at most size, so the subtraction cannot wrap; the order of
      // the two tests provides that. For a size of 100 with the cursor at 40, a length of 60
      // passes and 61 fails, and no sum is formed that could overflow.
      if (offset != cursor || length > size - offset) {
        throw FormatError("GGUF family member " + quoted_label(*label) +
                          " layout is not contiguous");
      }
      cursor += length;
      const Json* kind = field(component, "kind");
      const Json* transform = field(component, "transform");
      const bool is_tensor = is_text(kind, "tensor");
      if (!is_tensor && !is_text(kind, "framing")) {
        throw FormatError("GGUF family component kind is invalid");
      }
      // Framing components have no descriptor to check. Tensor names must be unique within the
      // member because predicted tensors find their base by name.
      if (is_tensor) {
        const Json* name = field(component, "tensor");
        const Json* type_id = field(component, "type_id");
        if (!is_string(name) || name->as_string().empty() ||
            tensor_names.count(name->as_string_view()) != 0 || type_id == nullptr ||
            !type_id->is_integer() || !is_string(field(component, "dtype")) ||
            !valid_shape(field(component, "shape"))) {
          throw FormatError("GGUF family tensor descriptor is malformed");
        }
        tensor_names.insert(name->as_string_view());
      }
      if (is_text(transform, "object")) {
        const Json* object = field(component, "object");
        if (!object_of_length(object, length)) {
          throw FormatError("GGUF family component references an invalid object");
        }
        referenced.insert(object->as_string_view());
      } else if (is_text(transform, PREDICTOR)) {
        // The parent may not use the predictor, so every base is stored directly and rebuilding a
        // child never needs more than one step of prediction. This is what a maximum depth of 1
        // stands for.
        if (!is_tensor || label->as_string() == parent_label) {
          throw FormatError("GGUF predictor may only encode child tensors");
        }
        const Json* correction = field(component, "correction");
        // The correction is as long as the child tensor, not as long as its base. The base fields
        // are tested only for their type here, because the parent may come later in the array and
        // its tensors may not have been checked yet.
        if (!object_of_length(correction, length) ||
            !is_text(field(component, "base_member"), parent_label) ||
            !is_string(field(component, "base_tensor")) ||
            !is_string(field(component, "base_object"))) {
          throw FormatError("GGUF predictor component is malformed");
        }
        referenced.insert(correction->as_string_view());
        ++predicted;
      } else {
        throw FormatError("GGUF family component transform is unsupported");
      }
      // The source only feeds the totals. It is not matched against the transform in this form,
      // and an unfamiliar value is accepted and counted nowhere.
      const Json* source = field(component, "source");
      if (is_text(source, "exact-reuse")) ++exact_reuse;
      if (is_text(source, "fallback")) ++fallback;
    }
    // The loop already rules out gaps and overruns, so the only case left is components that end
    // early. A member of size 0 passes with no components at all.
    if (cursor != size) {
      throw FormatError("GGUF family member " + quoted_label(*label) + " layout is incomplete");
    }
  }
  if (parent_member == nullptr) throw FormatError("GGUF family parent is not declared");

  // From here on every member has passed the checks above, so fields can be read with at() and
  // lengths dereferenced directly.
  std::unordered_map<std::string_view, const Json*> parent_tensors;
  for (const Json& component : parent_member->at("components").as_array()) {
    if (is_text(field(component, "kind"), "tensor")) {
      parent_tensors.emplace(component.at("tensor").as_string_view(), &component);
    }
  }
  for (const Json& member : members->as_array()) {
    if (&member == parent_member) continue;
    for (const Json& component : member.at("components").as_array()) {
      if (!is_text(field(component, "transform"), PREDICTOR)) continue;
      const auto found = parent_tensors.find(component.at("base_tensor").as_string_view());
      // A base that the parent lacks becomes null and falls under the same message as a mismatch.
      const Json* base = found == parent_tensors.end() ? nullptr : found->second;
      const auto inconsistent = [] {
        throw FormatError("GGUF predictor base contract is inconsistent");
      };
      // The null test must stay first, and the transform test must precede the read of the base's
      // object, which is known to exist only for a component stored that way. Equal shapes mean
      // that both tensors hold the same number of values.
      if (base == nullptr || !is_text(field(*base, "transform"), "object") ||
          !(*field(*base, "object") == component.at("base_object")) ||
          !is_text(field(*base, "dtype"), "Q8_0") || !is_child_type(field(component, "dtype")) ||
          !(base->at("shape") == component.at("shape"))) {
        inconsistent();
      }
      const std::uint64_t base_length = *base->at("length").to_uint64();
      // For a base of 340 bytes, ten blocks, a Q5_0 child must be 220 bytes long and a Q5_1 child
      // 240. A base that is not a multiple of 34 throws from the helper with its own message.
      if (predicted_length(base_length, component.at("dtype").as_string_view()) !=
          *component.at("length").to_uint64()) {
        inconsistent();
      }
      // The first pass already recorded this object through the parent's own component, so the
      // insert leaves the set unchanged.
      referenced.insert(base->at("object").as_string_view());
    }
  }
  // Each digest was found in the object table before it was inserted, so the set can only be a
  // subset of the table. Equal sizes therefore mean that every stored object is used.
  if (referenced.size() != objects->size()) {
    throw FormatError("GGUF family contains unreferenced objects");
  }

  // Everything is recomputed from the manifest's own entries. Plain counts are wrapped as sums
  // without overflow so that one loop can compare them all, and the order of the rows decides
  // which mismatch is reported first.
  const std::pair<const char*, Sum> expected[] = {
      {"members", {members->as_array().size(), false}},
      {"raw_family_bytes", raw_family},
      {"unique_objects", {objects->size(), false}},
      {"object_raw_bytes", object_raw},
      {"stored_payload_bytes", stored_payload},
      {"referenced_objects", {referenced.size(), false}},
      {"exact_reuse_tensors", {exact_reuse, false}},
      {"predicted_tensors", {predicted, false}},
      {"fallback_tensors", {fallback, false}},
  };
  for (const auto& [key, value] : expected) {
    const std::uint64_t stored = integer(field(*totals, key), std::string("totals.") + key);
    if (!value.equals(stored)) {
      throw FormatError(std::string("GGUF family total '") + key + "' is inconsistent");
    }
  }
}

// The stricter form: the manifest, object entries, members, files, indexes and totals must each
// have exactly the expected keys. That is why many fields below are dereferenced with no null
// test, so a has_exactly call must not be dropped or moved after them. The values of "format" and
// "version" are not looked at here; validate_manifest tests them before it calls.
void validate_gguf_bundle_family_manifest(const Json& manifest) {
  if (!has_exactly(manifest,
                   {"format", "version", "parent", "members", "objects", "totals", "predictor"})) {
    throw FormatError("GGUF bundle family manifest has unsupported fields");
  }
  const Json* parent = field(manifest, "parent");
  const Json* members = field(manifest, "members");
  const Json* objects = field(manifest, "objects");
  const Json* totals = field(manifest, "totals");
  const Json* predictor = field(manifest, "predictor");
  // The predictor must equal the library's own block in full, whereas the plain form compares just
  // its id and depth.
  if (!is_label_value(parent) || !members->is_array() || members->as_array().empty() ||
      members->as_array().size() > MAX_MEMBERS || !objects->is_object() ||
      objects->size() > MAX_OBJECTS || !totals->is_object() || !predictor->is_object() ||
      !(*predictor == detail::predictor_block())) {
    throw FormatError("GGUF bundle family manifest structure is malformed");
  }
  const std::string& parent_label = parent->as_string();

  std::unordered_map<std::string_view, std::uint64_t> raw_sizes;
  Sum stored_payload;
  Sum object_raw;
  for (const base::JsonMember& entry : objects->as_object()) {
    const Json& metadata = entry.value;
    // The key test precedes the reads of codec and level, so a missing key is reported as
    // malformed metadata.
    if (!is_digest(entry.key) ||
        !has_exactly(metadata, {"codec", "level", "raw_size", "stored_size"}) ||
        !is_text(field(metadata, "codec"), "zlib") ||
        integer(field(metadata, "level"), "object compression level", 1) > 9) {
      throw FormatError("GGUF bundle family object metadata is malformed");
    }
    const std::uint64_t raw = integer(field(metadata, "raw_size"), "object raw size");
    const std::uint64_t stored = integer(field(metadata, "stored_size"), "object stored size");
    if (raw > format::MAX_TOTAL_RAW_SIZE || stored > format::MAX_TOTAL_RAW_SIZE) {
      throw FormatError("GGUF bundle family object exceeds the safety limit");
    }
    stored_payload.add(stored);
    object_raw.add(raw);
    raw_sizes.emplace(entry.key, raw);
  }
  const auto object_of_length = [&](const Json* digest, std::uint64_t length) {
    if (!is_string(digest)) return false;
    const auto found = raw_sizes.find(digest->as_string_view());
    return found != raw_sizes.end() && found->second == length;
  };

  // A tensor together with the index of the file that holds it. A member may spread its tensors
  // over several files, each with its own endianness, and the predictor check needs that of the
  // right one.
  struct TensorEntry {
    const Json* component;
    const Json* index;
  };
  // The map serves lookups of a base by name. The vector keeps manifest order, so that with
  // several bad tensors the first one listed is the one reported.
  struct MemberTensors {
    const Json* label;
    std::unordered_map<std::string_view, TensorEntry> by_name;
    std::vector<TensorEntry> in_order;
  };
  std::unordered_set<std::string_view> labels;
  std::vector<MemberTensors> member_tensors;
  std::unordered_set<std::string_view> referenced;
  std::uint64_t file_count = 0;
  std::uint64_t gguf_files = 0;
  std::uint64_t auxiliary_files = 0;
  Sum raw_family;
  std::uint64_t exact_reuse = 0;
  std::uint64_t exact_reuse_files = 0;
  std::uint64_t predicted = 0;
  std::uint64_t fallback = 0;
  for (const Json& member : members->as_array()) {
    if (!has_exactly(member, {"label", "bundle_sha256", "files"})) {
      throw FormatError("GGUF bundle family member is malformed");
    }
    const Json* label = field(member, "label");
    const Json* files = field(member, "files");
    // The file limit covers the whole family, not one bundle. Each member may take at most what is
    // left, so the subtraction cannot wrap: with a limit of 10 and 7 files already counted, the
    // next member may bring 3.
    if (!is_label_value(label) || labels.count(label->as_string_view()) != 0 ||
        !is_digest_value(field(member, "bundle_sha256")) || !files->is_array() ||
        files->as_array().empty() || files->as_array().size() > MAX_BUNDLE_FILES - file_count) {
      throw FormatError("GGUF bundle family member metadata is malformed");
    }
    labels.insert(label->as_string_view());
    const bool is_parent = label->as_string() == parent_label;
    member_tensors.push_back({label, {}, {}});
    // Taken after the push because growing the vector may move its elements. The reference is used
    // only within this iteration, before the next push.
    MemberTensors& tensors = member_tensors.back();
    // File names must differ within one member, as they are restored into one folder. Two members
    // may use the same name.
    std::unordered_set<std::string_view> filenames;

    for (const Json& file : files->as_array()) {
      if (!file.is_object()) throw FormatError("GGUF bundle family file must be an object");
      const Json* kind = field(file, "kind");
      const bool is_gguf = is_text(kind, "gguf");
      const std::uint64_t size = integer(field(file, "size"), "file size");
      const Json* filename = field(file, "filename");
      const Json* components = field(file, "components");
      const bool names_ok =
          is_gguf ? has_exactly(file, {"kind", "filename", "size", "sha256", "components", "index"})
                  : has_exactly(file, {"kind", "filename", "size", "sha256", "components"});
      // A kind that is neither of the two was measured against the auxiliary key set but is
      // refused here first. The key test comes before the file name and components are read, since
      // it proves both are present. Components may not be empty, so a zero-byte file needs one
      // component of length 0.
      if (!(is_gguf || is_text(kind, "auxiliary")) || !names_ok || !is_safe_filename(filename) ||
          filenames.count(filename->as_string_view()) != 0 ||
          !is_digest_value(field(file, "sha256")) || !components->is_array() ||
          components->as_array().empty()) {
        throw FormatError("GGUF bundle family file metadata is malformed");
      }
      filenames.insert(filename->as_string_view());
      ++file_count;
      raw_family.add(size);
      const std::string quoted_name = base::quoted(filename->as_string());
      const Json* index = field(file, "index");
      if (is_gguf) {
        ++gguf_files;
        const std::string message = "GGUF bundle file " + quoted_name + " index is malformed";
        // An index that is not an object fails the key test, so the reads after it always have an
        // object to look into.
        if (!has_exactly(*index, {"version", "endian", "alignment", "data_offset", "tensor_count",
                                  "metadata"}) ||
            !(number_equals(field(*index, "version"), 2) ||
              number_equals(field(*index, "version"), 3)) ||
            !(is_text(field(*index, "endian"), "little") ||
              is_text(field(*index, "endian"), "big"))) {
          throw FormatError(message);
        }
        if (integer(field(*index, "alignment"), "file alignment", 1) > 1048576 ||
            integer(field(*index, "data_offset"), "file data offset") > size ||
            integer(field(*index, "tensor_count"), "file tensor count") !=
                tensor_components(*components) ||
            !field(*index, "metadata")->is_object()) {
          throw FormatError(message);
        }
      } else {
        ++auxiliary_files;
      }

      // Starts again for every file: offsets count from the start of the file, not of the member,
      // and the same rules of no gap and no overlap apply.
      std::uint64_t cursor = 0;
      for (const Json& component : components->as_array()) {
        if (!component.is_object()) throw FormatError("GGUF bundle component must be an object");
        const std::uint64_t offset = integer(field(component, "offset"), "component offset");
        const std::uint64_t length = integer(field(component, "length"), "component length");
        if (offset != cursor || length > size - offset) {
          throw FormatError("GGUF bundle file " + quoted_name + " layout is not contiguous");
        }
        cursor += length;
        const Json* component_kind = field(component, "kind");
        const bool is_tensor = is_text(component_kind, "tensor");
        const bool is_framing = is_text(component_kind, "framing");
        const bool is_auxiliary = is_text(component_kind, "auxiliary");
        // The kind of a component must suit its file: tensors and framing belong to GGUF files,
        // and auxiliary files hold nothing but auxiliary components.
        if (is_gguf && !is_tensor && !is_framing) {
          throw FormatError("GGUF bundle component kind is invalid");
        }
        if (!is_gguf && !is_auxiliary) {
          throw FormatError("GGUF auxiliary component kind is invalid");
        }
        if (is_tensor) {
          const Json* name = field(component, "tensor");
          const Json* type_id = field(component, "type_id");
          // Names are tested against the whole member, so two files of one bundle cannot both hold
          // a tensor called "w". A predicted tensor names its base without naming a file, so the
          // name alone has to settle it.
          if (!is_string(name) || name->as_string().empty() ||
              tensors.by_name.count(name->as_string_view()) != 0 || type_id == nullptr ||
              !type_id->is_integer() || !is_string(field(component, "dtype")) ||
              !valid_shape(field(component, "shape"))) {
            throw FormatError("GGUF bundle tensor descriptor is malformed");
          }
          tensors.by_name.emplace(name->as_string_view(), TensorEntry{&component, index});
          tensors.in_order.push_back({&component, index});
        }
        const Json* transform = field(component, "transform");
        const Json* source = field(component, "source");
        if (is_text(transform, "object")) {
          // Here the source has to fit the component's role. Auxiliary data comes first because
          // the same two values apply to parent and children alike; then come the parent's GGUF
          // parts, a child's tensors and a child's framing. A parent tensor marked "fallback" is
          // therefore refused.
          bool allowed = false;
          if (is_auxiliary) {
            allowed = is_text(source, "auxiliary") || is_text(source, "exact-reuse-file");
          } else if (is_parent) {
            allowed = is_text(source, "parent");
          } else if (is_tensor) {
            allowed = is_text(source, "exact-reuse") || is_text(source, "fallback");
          } else {
            allowed = is_text(source, "framing");
          }
          const Json* object = field(component, "object");
          if (!object_of_length(object, length) || !allowed) {
            throw FormatError("GGUF bundle component references an invalid object");
          }
          referenced.insert(object->as_string_view());
          if (is_text(source, "exact-reuse")) ++exact_reuse;
          if (is_text(source, "exact-reuse-file")) ++exact_reuse_files;
          if (is_text(source, "fallback")) ++fallback;
        } else if (is_text(transform, PREDICTOR)) {
          const Json* correction = field(component, "correction");
          // Only a child's tensor may be predicted, and it must name the declared parent. Whether
          // the base fits is left to the later pass, when the parent's tensors are known wherever
          // it stands in the array.
          if (!is_gguf || !is_tensor || is_parent ||
              !is_text(field(component, "base_member"), parent_label) ||
              !is_string(field(component, "base_tensor")) ||
              !is_string(field(component, "base_object")) ||
              !object_of_length(correction, length)) {
            throw FormatError("GGUF bundle predictor component is malformed");
          }
          referenced.insert(correction->as_string_view());
          ++predicted;
          // A predictor component's "source" is not examined, but counts where present.
          if (is_text(source, "exact-reuse")) ++exact_reuse;
          if (is_text(source, "exact-reuse-file")) ++exact_reuse_files;
          if (is_text(source, "fallback")) ++fallback;
        } else {
          throw FormatError("GGUF bundle component transform is unsupported");
        }
      }
      if (cursor != size) {
        throw FormatError("GGUF bundle file " + quoted_name + " layout is incomplete");
      }
    }
    // Recomputed from the file entries after each of them has passed its checks, so an altered
    // entry shows up against the member's stored identity even where its layout is consistent.
    if (detail::compute_bundle_sha256(files->as_array()) !=
        member.at("bundle_sha256").as_string()) {
      throw FormatError("GGUF bundle member " + quoted_label(*label) + " identity is inconsistent");
    }
  }

  // Pointers into the vector are taken only now that it has stopped growing; one taken during the
  // loop above could be left dangling by a later push.
  const MemberTensors* parent_tensors = nullptr;
  for (const MemberTensors& tensors : member_tensors) {
    if (tensors.label->as_string() == parent_label) parent_tensors = &tensors;
  }
  if (parent_tensors == nullptr) throw FormatError("GGUF bundle family parent is not declared");

  for (const MemberTensors& tensors : member_tensors) {
    if (&tensors == parent_tensors) continue;
    for (const TensorEntry& entry : tensors.in_order) {
      const Json& component = *entry.component;
      if (!is_text(field(component, "transform"), PREDICTOR)) continue;
      // The lookup spans all of the parent's files, so a child's tensor may have its base in a
      // file of another name.
      const auto found = parent_tensors->by_name.find(component.at("base_tensor").as_string_view());
      if (found == parent_tensors->by_name.end()) {
        throw FormatError("GGUF bundle predictor base tensor is missing");
      }
      const Json& base = *found->second.component;
      const Json* base_object = field(base, "object");
      // The length comparison stays last: it relies on the child type having been accepted, and
      // the helper throws a message of its own for a misaligned base. Both files must be
      // little-endian, each judged by its own index.
      if (!is_text(field(base, "transform"), "object") || base_object == nullptr ||
          !(*base_object == component.at("base_object")) ||
          !is_text(field(base, "dtype"), "Q8_0") || !is_child_type(field(component, "dtype")) ||
          !(base.at("shape") == component.at("shape")) ||
          !is_text(field(*found->second.index, "endian"), "little") ||
          !is_text(field(*entry.index, "endian"), "little") ||
          predicted_length(*base.at("length").to_uint64(),
                           component.at("dtype").as_string_view()) !=
              *component.at("length").to_uint64()) {
        throw FormatError("GGUF bundle predictor base contract is inconsistent");
      }
      referenced.insert(base_object->as_string_view());
    }
  }
  // As every recorded digest is a key of the object table, equal sizes rule out an object that
  // nothing uses.
  if (referenced.size() != objects->size()) {
    throw FormatError("GGUF bundle family contains unreferenced objects");
  }

  const std::pair<const char*, Sum> expected[] = {
      {"members", {members->as_array().size(), false}},
      {"files", {file_count, false}},
      {"gguf_files", {gguf_files, false}},
      {"auxiliary_files", {auxiliary_files, false}},
      {"raw_family_bytes", raw_family},
      {"unique_objects", {objects->size(), false}},
      {"object_raw_bytes", object_raw},
      {"stored_payload_bytes", stored_payload},
      {"referenced_objects", {referenced.size(), false}},
      {"exact_reuse_tensors", {exact_reuse, false}},
      {"exact_reuse_files", {exact_reuse_files, false}},
      {"predicted_tensors", {predicted, false}},
      {"fallback_tensors", {fallback, false}},
  };
  // An equal count and every key present, tested in the next loop, together prove the exact set of
  // keys. A row added to the table above thus becomes a required field, and manifests without it
  // are refused.
  if (totals->size() != std::size(expected)) {
    throw FormatError("GGUF bundle family totals have unsupported fields");
  }
  for (const auto& [key, value] : expected) {
    if (totals->find(key) == nullptr) {
      throw FormatError("GGUF bundle family totals have unsupported fields");
    }
  }
  // A separate loop, so that a missing field is reported as an unsupported set of fields before
  // any value is compared.
  for (const auto& [key, value] : expected) {
    const std::uint64_t stored = integer(field(*totals, key), std::string("totals.") + key);
    if (!value.equals(stored)) {
      throw FormatError(std::string("GGUF bundle family total '") + key + "' is inconsistent");
    }
  }
}

}  // namespace vellox::gguf_family
