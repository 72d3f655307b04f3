/*
 * Turns the manifest of an opened archive into JSON that is returned only once its fields and
 * payload claims have passed. The container steps run first, then the bytes are parsed and
 * compared with their canonical form, and the predictor, base and children are checked in turn.
 * The bit widths taken from the predictor limit what the children may use. One set of claimed
 * payload names spans all children, while the layout cursor, tensor names and quantized parts
 * start anew for each child. The search for undeclared members comes last because it needs the
 * complete set.
 */
#include "vellox/models/private_mlx_source/manifest.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/models/private_mlx_source/container.hpp"

namespace vellox::private_mlx_source_reader {
namespace {

using base::Json;
using errors::FormatError;
using private_mlx_policy::PrivateMlxReadPolicy;

constexpr std::int64_t MAX_SHAPE_DIMENSION = 9223372036854775807;

// Dereferencing the optional relies on bounded_integer having thrown for anything outside the
// 64-bit bounds passed in.
std::int64_t integer(const Json* value, std::string_view name, std::int64_t minimum,
                     std::int64_t maximum) {
  return *bounded_integer(value, name, minimum, maximum).to_int64();
}

// The view points into the JSON value, so it must not outlive the document.
std::string_view text(const Json* value, std::string_view name, TextForm form = TextForm::Any) {
  return bounded_text(value, name, form).as_string_view();
}

// Gives false for a missing or non-string value instead of throwing, so each caller can raise its
// own message.
bool is_text(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->as_string_view() == expected;
}

// Accepts one spelling of a document only: the parsed value is written out again and must match
// the input byte for byte. The lenient parse therefore does not loosen the format, since an input
// that differs from its canonical text is refused afterwards.
Json parse_manifest(const base::Bytes& bytes) {
  std::string canonical;
  Json document;
  try {
    document = base::parse_json(base::json_document_text(std::string_view(
                                    reinterpret_cast<const char*>(bytes.data()), bytes.size())),
                                base::JsonReadOptions::lenient());
    // Kept inside the try so that a value that parses but cannot be serialised is also reported as
    // invalid JSON, with the cause nested.
    canonical = format::canonical_json(document);
  } catch (const std::exception&) {
    std::throw_with_nested(FormatError("private MLX source manifest is invalid JSON"));
  }
  // The sizes are compared first because std::equal reads as many bytes from the input as
  // `canonical` holds and would run past a shorter one.
  if (canonical.size() != bytes.size() ||
      !std::equal(canonical.begin(), canonical.end(), bytes.begin())) {
    throw FormatError("private MLX source manifest is not canonical");
  }
  return document;
}

// Checks the predictor for a version already known to be 1 or 2 and appends its bit widths to
// `bits` in manifest order. In both branches exact_keys comes before the lookups, so the later
// find calls on `predictor` have an object to work on.
void validate_predictor(const Json& manifest, std::int64_t version,
                        std::vector<std::int64_t>& bits) {
  const Json* predictor = manifest.find("predictor");
  if (version == LEGACY_VERSION) {
    exact_keys(predictor, {"group_size", "bits", "mode", "mlx_version"}, "legacy predictor");
    if (!is_text(predictor->find("mlx_version"), REFERENCE_MLX_VERSION)) {
      throw FormatError("private MLX legacy predictor version is unsupported");
    }
  } else {
    exact_keys(predictor,
               {"algorithm", "reference_mlx_version", "reference_mlx_commit", "rounding",
                "source_dtype", "mode", "group_size", "bits"},
               "portable predictor");
    const std::pair<const char*, std::string_view> identity[] = {
        {"algorithm", PORTABLE_PREDICTOR},
        {"reference_mlx_version", REFERENCE_MLX_VERSION},
        {"reference_mlx_commit", REFERENCE_MLX_COMMIT},
        {"rounding", "nearest-half-away-from-zero"},
        {"source_dtype", "BF16"}};
    for (const auto& [key, expected] : identity) {
      if (!is_text(predictor->find(key), expected)) {
        throw FormatError("private portable MLX predictor is unsupported");
      }
    }
  }
  if (!is_text(predictor->find("mode"), "affine")) {
    throw FormatError("private MLX source predictor mode is unsupported");
  }
  // A number outside 1 to 1024 gets the range message; one inside it that is not in the supported
  // list gets the message below.
  const std::int64_t group = integer(predictor->find("group_size"), "group size", 1, 1024);
  if (std::find(SUPPORTED_GROUP_SIZES.begin(), SUPPORTED_GROUP_SIZES.end(), group) ==
      SUPPORTED_GROUP_SIZES.end()) {
    throw FormatError("private MLX source group size is unsupported");
  }
  const Json* list = predictor->find("bits");
  const auto invalid = [] {
    return FormatError("private MLX source predictor bit set is invalid");
  };
  // Since repeats are refused further down, a valid list cannot be longer than the list of
  // supported widths.
  if (list == nullptr || !list->is_array() || list->as_array().empty() ||
      list->as_array().size() > SUPPORTED_BITS.size()) {
    throw invalid();
  }
  for (const Json& element : list->as_array()) {
    // Booleans, floats and strings give no value here, so they fail like an unsupported width.
    const std::optional<std::int64_t> value =
        element.is_integer() ? element.to_int64() : std::nullopt;
    if (!value ||
        std::find(SUPPORTED_BITS.begin(), SUPPORTED_BITS.end(), *value) == SUPPORTED_BITS.end()) {
      throw invalid();
    }
    bits.push_back(*value);
  }
  // Sorting a copy brings repeats together while `bits` keeps its order: 4, 8, 4 becomes 4, 4, 8
  // and is refused.
  std::vector<std::int64_t> sorted = bits;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) throw invalid();
}

// Checks one tensor record and moves the child's state forward: `cursor` by the record's length,
// `names` by its name, `used` by its payload and `stems` by its quantized part. Records must be
// passed in manifest order, because each one has to start where the previous one ended.
void validate_record(const Json& record, std::int64_t child_bytes, std::int64_t& cursor,
                     std::unordered_set<std::string>& names,
                     std::unordered_map<std::string, std::vector<std::string>>& stems,
                     const MemberMap& members, std::unordered_set<std::string>& used,
                     const PrivateMlxReadPolicy& policy) {
  exact_keys(&record,
             {"name", "dtype", "codec", "component", "base_name", "shape", "offset", "length",
              "payload", "payload_bytes"},
             "record");
  const std::int64_t offset = integer(record.find("offset"), "record offset", 0, child_bytes);
  const std::int64_t length = integer(record.find("length"), "record length", 0, child_bytes);
  // Once the offset equals the cursor, the cursor is known to be at most `child_bytes`, so the
  // subtraction cannot go negative, and no sum is formed that could overflow. With 100 bytes and
  // the cursor at 40, the offset must be 40 and the length at most 60. A length of zero is
  // allowed.
  if (offset != cursor || length > child_bytes - cursor) {
    throw FormatError("private MLX source child layout is not contiguous");
  }
  cursor += length;
  const std::string name(text(record.find("name"), "record name"));
  // The set belongs to one child, so another child may hold a tensor of the same name.
  if (!names.insert(name).second) throw FormatError("private MLX source child repeats a tensor");
  text(record.find("dtype"), "record dtype");
  const std::string_view codec = text(record.find("codec"), "record codec");
  if (codec != "independent" && codec != "exact-base" && codec != "base-xor" &&
      codec != "quantized-predict-xor") {
    throw FormatError("private MLX source record codec is unsupported");
  }
  // The key exists because of exact_keys above, so the pointer is valid and "no component" is
  // written as JSON null.
  const Json* component = record.find("component");
  const bool null_component = component->is_null();
  if (!null_component && !is_text(component, "weight") && !is_text(component, "scales") &&
      !is_text(component, "biases")) {
    throw FormatError("private MLX source record component is invalid");
  }
  const Json* base_value = record.find("base_name");
  std::string base_name;
  if (!base_value->is_null()) base_name = text(base_value, "record base name");
  if (codec != "independent" && base_value->is_null()) {
    throw FormatError("private MLX source record requires a base tensor");
  }
  // These two codecs must name the tensor itself as the base; the quantized codec has its own rule
  // below, and an independent record may leave the base null.
  if ((codec == "exact-base" || codec == "base-xor") && base_name != name) {
    throw FormatError("private MLX source base tensor is inconsistent");
  }
  const Json* shape = record.find("shape");
  // An empty shape passes, and so does a dimension of zero.
  if (!shape->is_array() || shape->as_array().size() > 16) {
    throw FormatError("private MLX source record shape is invalid");
  }
  for (const Json& dimension : shape->as_array()) {
    bounded_integer(&dimension, "shape dimension", 0, MAX_SHAPE_DIMENSION);
  }
  // Such a record claims no archive member: its payload must be null and its byte count the
  // integer 0, so 0.0 is refused. Its length may still be above zero and counts towards the
  // layout.
  if (codec == "exact-base") {
    const Json* payload = record.find("payload");
    const Json* payload_bytes = record.find("payload_bytes");
    if (!payload->is_null() || !payload_bytes->is_integer() || payload_bytes->to_int64() != 0) {
      throw FormatError("private MLX exact-base record cannot have a payload");
    }
  } else {
    payload_member(members, record, static_cast<std::uint64_t>(length), used, policy);
  }
  if (codec == "quantized-predict-xor") {
    if (null_component) throw FormatError("private MLX quantized record requires a component");
    const std::size_t dot = name.rfind('.');
    // For "layer.scales" with component "scales" the stem is "layer" and the base must be
    // "layer.weight". A name without a dot becomes its own stem and then fails, because the name
    // cannot equal itself plus a dot and a part.
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string part(component->as_string_view());
    if (base_name != stem + ".weight" || name != stem + "." + part) {
      throw FormatError("private MLX quantized component identity is inconsistent");
    }
    // Whether the set of parts is complete can only be judged once all records of the child are
    // read.
    stems[stem].push_back(part);
  }
}

}  // namespace

Json read_source_manifest(const base::ZipReader& zip, int fd, const PrivateMlxReadPolicy& policy) {
  const ClosureContainer container = read_closure_container(zip, fd, policy);
  Json manifest = parse_manifest(container.manifest);
  exact_keys(&manifest,
             {"format", "version", "private_research_only", "predictor", "compression", "base",
              "children"},
             "manifest");
  const std::int64_t version = integer(manifest.find("version"), "version", 1, CURRENT_VERSION);
  if (!is_text(manifest.find("format"), FORMAT)) {
    throw FormatError("private MLX source format or version is unsupported");
  }
  const Json* marker = manifest.find("private_research_only");
  if (!marker->is_bool() || !marker->as_bool()) {
    throw FormatError("private MLX source archive lacks its private marker");
  }
  // The policy is consulted before the version 1 predictor layout is looked at.
  if (version == LEGACY_VERSION && !policy.allow_legacy_readers()) {
    throw FormatError("private MLX legacy source reader is disabled by policy");
  }
  std::vector<std::int64_t> predictor_bits;
  validate_predictor(manifest, version, predictor_bits);

  const Json* compression = manifest.find("compression");
  exact_keys(compression, {"codec", "level"}, "compression");
  if (!is_text(compression->find("codec"), "zstd")) {
    throw FormatError("private MLX source compression is unsupported");
  }
  // Called only for its check; the level itself is not used here.
  integer(compression->find("level"), "Zstandard level", 1, 22);

  const auto max_output = static_cast<std::int64_t>(policy.max_output_bytes());
  const Json* base = manifest.find("base");
  exact_keys(base, {"sha256", "bytes", "tensors"}, "base");
  // The base figures are checked for form and range only; no base file is opened here.
  integer(base->find("bytes"), "base bytes", 1, max_output);
  text(base->find("sha256"), "base SHA-256", TextForm::Sha256);
  integer(base->find("tensors"), "base tensor count", 1, MAX_RECORDS);

  const Json* children = manifest.find("children");
  if (!children->is_array() || children->as_array().empty() ||
      children->as_array().size() > static_cast<std::size_t>(MAX_CHILDREN)) {
    throw FormatError("private MLX source child count is invalid");
  }
  std::unordered_set<std::string> labels;
  // Declared outside the loop so that two children cannot claim the same payload.
  std::unordered_set<std::string> used;
  std::uint64_t record_total = 0;
  std::int64_t output_total = 0;
  for (const Json& child : children->as_array()) {
    exact_keys(&child, {"label", "bits", "bytes", "sha256", "selection", "prefix", "records"},
               "child");
    if (!labels.emplace(text(child.find("label"), "child label", TextForm::Label)).second) {
      throw FormatError("private MLX source child labels repeat");
    }
    // Two steps: the width must lie in 1 to 8 and must also be one the predictor listed.
    const std::int64_t bits = integer(child.find("bits"), "child bits", 1, 8);
    if (std::find(predictor_bits.begin(), predictor_bits.end(), bits) == predictor_bits.end()) {
      throw FormatError("private MLX source child bits are unsupported");
    }
    const std::int64_t bytes = integer(child.find("bytes"), "child bytes", 1, max_output);
    output_total += bytes;
    // Each child may fit the limit while the sum does not: with a limit of 100, children of 60 and
    // 50 bytes fail at 110.
    if (output_total > max_output)
      throw FormatError("private MLX source total output exceeds policy");
    text(child.find("sha256"), "child SHA-256", TextForm::Sha256);
    const Json* selection = child.find("selection");
    // Only the key lengths are limited, to 128 code points; the values are not inspected.
    if (!selection->is_object() ||
        std::any_of(selection->as_object().begin(), selection->as_object().end(),
                    [](const base::JsonMember& member) {
                      return base::utf8_code_points(member.key) > 128;
                    })) {
      throw FormatError("private MLX source selection metadata is malformed");
    }
    const Json* prefix = child.find("prefix");
    exact_keys(prefix, {"payload", "payload_bytes", "length"}, "child prefix");
    const std::int64_t prefix_length =
        integer(prefix->find("length"), "child prefix", 8, MAX_HEADER_BYTES);
    payload_member(container.members, *prefix, static_cast<std::uint64_t>(prefix_length), used,
                   policy);
    const Json* records = child.find("records");
    if (!records->is_array()) throw FormatError("private MLX source child records are missing");
    // Counts records across all children and is tested before this child's records are walked, so
    // an excessive list is refused without validating its entries.
    record_total += records->as_array().size();
    if (record_total > static_cast<std::uint64_t>(MAX_RECORDS)) {
      throw FormatError("private MLX source record count exceeds its limit");
    }
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, std::vector<std::string>> stems;
    // The prefix fills the start of the child, so the first record begins right after it. With a
    // prefix of 8 and lengths 10 and 6, the offsets are 8 and 18 and the child must have 24 bytes.
    std::int64_t cursor = prefix_length;
    for (const Json& record : records->as_array()) {
      validate_record(record, bytes, cursor, names, stems, container.members, used, policy);
    }
    // Records cannot run past the end, so this catches a layout that stops short, and a child
    // without records whose size differs from its prefix length.
    if (cursor != bytes) throw FormatError("private MLX source child size is inconsistent");
    for (auto& [stem, parts] : stems) {
      std::sort(parts.begin(), parts.end());
      // Sorting makes the record order irrelevant. Tensor names are unique within a child, so a
      // part cannot occur twice and a mismatch means that one is absent.
      if (parts != std::vector<std::string>{"biases", "scales", "weight"}) {
        throw FormatError("private MLX quantized component set is incomplete");
      }
    }
  }
  require_declared_members(container.members, used);
  return manifest;
}

}  // namespace vellox::private_mlx_source_reader
